#include "attachments/documents.h"

#include "base/base64.h"
#include "models/catalogue.h"

namespace nusk {
namespace {

constexpr std::string_view kPdfMagic = "%PDF-";

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DocumentKind documentKind(std::string_view extension, std::string_view content) {
  if (content.starts_with(kPdfMagic)) return DocumentKind::Pdf;
  // The formats the service's audio inputs name.
  static constexpr std::string_view kAudio[] = {".wav", ".mp3", ".flac", ".m4a", ".ogg", ".aiff", ".aac"};
  for (std::string_view audio : kAudio) {
    if (extension == audio) return DocumentKind::Audio;
  }
  return DocumentKind::None;
}

DocumentPolicy DocumentPolicy::imagePrompt() {
  return DocumentPolicy{"image prompts take no PDF files", "image prompts take no audio"};
}

DocumentPolicy DocumentPolicy::systemPrompt() {
  return DocumentPolicy{"the system prompt takes no PDF files", "the system prompt takes no audio"};
}

DocumentPolicy DocumentPolicy::forModel(const std::string& model, std::span<const std::string> modalities) {
  DocumentPolicy policy;
  if (modalities.empty()) return policy;
  auto takes = [modalities](std::string_view name) {
    for (const std::string& m : modalities) {
      if (m == name) return true;
    }
    return false;
  };
  if (!takes("file")) policy.pdfRefused = model + " takes no files";
  if (!takes("audio")) policy.audioRefused = model + " takes no audio";
  return policy;
}

DocumentPolicy documentPolicy(const std::string& model) {
  const ModelInfo* row = findModel(model);
  if (!row) return {};
  return DocumentPolicy::forModel(model, row->InputModalities);
}

ContentPart documentPart(DocumentKind kind, const std::string& path, std::string_view extension,
                         std::string_view content) {
  if (kind == DocumentKind::Audio) {
    std::string data;
    data.reserve((content.size() + 2) / 3 * 4);
    appendBase64(data, content);
    return ContentPart::audio(std::move(data), std::string(extension.substr(1)));
  }
  static constexpr std::string_view kPrefix = "data:application/pdf;base64,";
  std::string url;
  url.reserve(kPrefix.size() + (content.size() + 2) / 3 * 4);
  url.append(kPrefix);
  appendBase64(url, content);
  return ContentPart::file(lastComponent(path), std::move(url));
}

std::string attachedDocumentNote(DocumentKind kind, const std::string& name, std::size_t size) {
  return "attached " + name + (kind == DocumentKind::Pdf ? " (PDF, " : " (audio, ") + std::to_string(size) + " bytes)";
}

std::string refusedDocumentNote(const std::string& name, const std::string& reason) {
  return "not attached " + name + ": " + reason;
}

std::vector<ContentPart> keptDocumentParts(const std::vector<ContentPart>& parts) {
  std::vector<ContentPart> kept;
  for (const ContentPart& part : parts) {
    if (part.File) kept.push_back(part);
  }
  return kept;
}

}  // namespace nusk
