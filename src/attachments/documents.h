// The attachments the service reads as documents rather than as text: PDF files, which it parses,
// and sounds, for models that hear. What a file is, the part it becomes and the lines about it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/messages.h"

namespace nusk {

enum class DocumentKind { None, Pdf, Audio };

// A PDF by its first bytes ("%PDF-"), otherwise a sound by its extension (lower case, with its
// dot) when the service takes that format; None for anything else.
DocumentKind documentKind(std::string_view extension, std::string_view content);

// Where a prompt's documents may go: for each kind, why it may not (empty: it may).
struct DocumentPolicy {
  std::string pdfRefused;
  std::string audioRefused;

  // For an image prompt and for the system prompt, which take neither.
  static DocumentPolicy imagePrompt();
  static DocumentPolicy systemPrompt();
  // For a model whose list row names what it takes (`modalities`, e.g. {"text", "file"}); a model
  // without that list takes both.
  static DocumentPolicy forModel(const std::string& model, std::span<const std::string> modalities);

  const std::string& refusal(DocumentKind kind) const { return kind == DocumentKind::Pdf ? pdfRefused : audioRefused; }
};

// The policy of a user prompt to `model`, from its catalogue row (models/catalogue.h).
DocumentPolicy documentPolicy(const std::string& model);

// The part of a document read from `path`: a "file" part named by the path's last component, or an
// "input_audio" part in the format of its extension.
ContentPart documentPart(DocumentKind kind, const std::string& path, std::string_view extension,
                         std::string_view content);

// "attached NAME (PDF, N bytes)", "attached NAME (audio, N bytes)".
std::string attachedDocumentNote(DocumentKind kind, const std::string& name, std::size_t size);
// "not attached NAME: REASON".
std::string refusedDocumentNote(const std::string& name, const std::string& reason);

// The parts of `parts` that a conversation keeps for later turns: its PDF files, which the service
// parses once and reads again from the annotations it sent back.
std::vector<ContentPart> keptDocumentParts(const std::vector<ContentPart>& parts);

}  // namespace nusk
