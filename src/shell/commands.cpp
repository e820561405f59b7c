#include "shell/commands.h"

#include "base/utf8.h"
#include "models/catalogue.h"
#include "session/artifacts.h"
#include "session/load_session.h"
#include "session/session_files.h"
#include "shell/image_turns.h"
#include "term/images.h"

namespace nusk {
namespace {

void switchModel(Output& out, Session& session, const std::string& id) {
  const ModelInfo* row = findModel(id);
  if (!row) {
    out.write("unknown model: " + id + "\n");
    return;
  }
  if (!session.ModelType.empty() && session.ModelType != row->Type && !session.Messages.empty()) {
    out.write("cannot switch from " + session.ModelType + " to " + std::string(row->Type) + " model mid-session\n");
    return;
  }
  session.Model = id;
  session.ModelType = std::string(row->Type);
}

void stats(Output& out, Session& session, const std::vector<std::string>& fields) {
  if (fields.size() < 2) {
    out.write(session.StatsOn ? "stats: on\n" : "stats: off\n");
  } else if (fields[1] == "on") {
    session.StatsOn = true;
  } else if (fields[1] == "off") {
    session.StatsOn = false;
  } else {
    out.write("usage: /stats [on|off]\n");
  }
}

// "/image-save FILE": the latest generated image, its data URL prefix removed, decoded into FILE.
void saveLatestImage(Output& out, const Session& session, const std::string& file) {
  std::optional<ContentPart> latest = previousImageRef(session);
  if (!latest) {
    out.write("no generated image to save\n");
    return;
  }
  std::string_view data = latest->ImageURL->URL;
  for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,",
                                  "data:image/svg+xml;base64,"}) {
    if (data.starts_with(prefix)) data.remove_prefix(prefix.size());
  }
  Status saved = saveImageFile(data, file);
  if (!saved) {
    out.writeUntrusted("error: " + saved.error().message + "\n");
    return;
  }
  out.write("saved " + file + "\n");
}

}  // namespace

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  std::string field;
  while (i < line.size()) {
    DecodedChar d = decodeUtf8(line.substr(i));
    const bool space = !(d.code == kReplacementChar && d.size == 1) && isUnicodeSpace(d.code);
    if (space) {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
    } else {
      field.append(line.substr(i, d.size));
    }
    i += d.size;
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

bool handleCommand(Output& out, Session& session, const std::string& line) {
  const std::vector<std::string> fields = splitFields(line);
  if (fields.empty()) return false;
  const std::string& word = fields[0];
  const bool hasArgument = fields.size() >= 2;

  if (word == "/exit" || word == "/quit") return true;
  if (word == "/model") {
    if (!hasArgument) {
      out.writeUntrusted("current model: " + session.Model + "\n");
    } else {
      switchModel(out, session, fields[1]);
    }
  } else if (word == "/stats") {
    stats(out, session, fields);
  } else if (word == "/models") {
    out.write(modelsTable());
  } else if (word == "/artifacts") {
    out.write(artifactsTable(session.Artifacts));
  } else if (word == "/image-save") {
    if (hasArgument) {
      saveLatestImage(out, session, fields[1]);
    } else {
      out.write("usage: /image-save <file>\n");
    }
  } else if (word == "/load-session") {
    if (hasArgument) {
      loadSession(out, session, fields[1]);
    } else {
      out.write("usage: /load-session <name>\n");
    }
  } else if (word == "/save-session") {
    if (hasArgument) {
      saveSession(out, session, fields[1]);
    } else {
      out.write("usage: /save-session <name>\n");
    }
  } else {
    out.write("unknown command: " + word + "\n");
  }
  return false;
}

}  // namespace nusk
