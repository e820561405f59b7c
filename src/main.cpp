// Start-up: parse the command line, read the config file, check the model, the options and the
// key, then the settings, and run one mode.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/oneshot.h"
#include "app/options.h"
#include "config/settings.h"
#include "model_cache/service_models.h"
#include "models/catalogue.h"
#include "service/ca_trust.h"
#include "service/endpoint.h"
#include "service/error_hints.h"
#include "session/kept_conversations.h"
#include "shell/repl.h"
#include "sys/io.h"
#include "sys/streams.h"
#include "sys/terminal_identity.h"
#include "term/images.h"
#include "term/output.h"
#include "term/spinner.h"

namespace {

int fail(const std::string& message) {
  nusk::writeAll(STDERR_FILENO, message);
  return 1;
}

const char* environment(const char* name) { return std::getenv(name); }

// The trusted certificates, then every setting in its layers (the config file, the variables,
// the command line); a bad value is an error that names the variable, or the file and line.
nusk::Result<nusk::Settings> readVariables(const std::optional<nusk::ConfigDocument>& config,
                                           const nusk::CommandLineSettings& commandLine, const nusk::Template* chosen) {
  using namespace nusk;
  if (Status trusted = checkCaTrust(caTrustFromEnvironment()); !trusted) return trusted.error();
  Result<Settings> settings = readSettings(config, environment, commandLine, chosen);
  if (!settings) return Error::failed(inertControls(settings.error().message));
  return settings;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc gets here, and it ends the run as terminate would.
int main(int argc, char** argv) {
  using namespace nusk;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedCommandLine parsed = parseCommandLine(args);
  const std::string help = std::string(helpText()) + "\n";
  if (parsed.kind == ParsedCommandLine::Kind::HelpRequested) {
    writeAll(STDERR_FILENO, help);
    return 0;
  }
  if (parsed.kind == ParsedCommandLine::Kind::Failed) {
    writeAll(STDERR_FILENO, parsed.error + "\n" + help);
    return 2;
  }
  const Options& opts = parsed.options;
  if (opts.help) {
    writeAll(STDERR_FILENO, help);
    return 0;
  }
  if (opts.version || opts.versionShort) {
    writeAll(STDOUT_FILENO, versionLine());
    return 0;
  }
  // Output for scripts is the one-shot mode's alone: elsewhere it is a command-line error. A
  // template with a prompt is the one-shot mode too: with -t that is known once it is read.
  const std::string& templateName = pickFlag(opts.templateName, opts.templateShort);
  const auto misplacedScriptOutput = [&](bool oneShot) {
    std::string misplaced = oneShotOnlyError(opts, oneShot);
    if (!misplaced.empty()) writeAll(STDERR_FILENO, misplaced + "\n" + help);
    return !misplaced.empty();
  };
  if (templateName.empty() && misplacedScriptOutput(!pickFlag(opts.prompt, opts.promptShort).empty())) return 2;

  const CommandLineSettings commandLine{pickFlag(opts.model, opts.modelShort), pickFlag(opts.system, opts.systemShort),
                                        pickFlag(opts.sessionDir, opts.sessionDirShort)};
  // The config file is read before the model check, which needs its model.
  const Result<std::optional<ConfigDocument>> config = loadConfig(environment);
  if (!config) return fail(inertControls(config.error().message) + "\n");
  std::optional<Template> found;
  if (!templateName.empty()) {
    Result<Template> read = findTemplate(*config, templatesFolder(configFilePath(environment)), templateName);
    if (!read) return fail(inertControls(read.error().message) + "\n");
    found = std::move(read.value());
    // It would wait for typing that nobody means to do.
    if (found->prompt && readsInput(*found->prompt) && standardStreams().inputIsTty) {
      return fail("template " + inertControls(templateName) +
                  " reads standard input, but standard input is a terminal\n");
    }
    if (misplacedScriptOutput(!pickFlag(opts.prompt, opts.promptShort).empty() || found->prompt)) return 2;
  }
  const Template* chosenTemplate = found ? &*found : nullptr;
  const Result<std::string> startingModel = startModel(*config, commandLine, chosenTemplate);
  if (!startingModel) return fail(inertControls(startingModel.error().message) + "\n");
  const std::string& model = *startingModel;
  // The key is checked below, after the model; a fetch of the model lists goes without it until then.
  const char* key = std::getenv("NUSK_OPENROUTER_API_KEY");
  ServiceModels serviceModels(key && isSendableKey(key) ? key : "");
  serviceModels.joinCatalogue();
  // The variables are checked before any request: when only a fetch of the model lists can tell
  // whether the model exists, that is before the fetch.
  if (findModel(model) == nullptr) {
    if (const Result<Settings> checked = readVariables(*config, commandLine, chosenTemplate); !checked) {
      return fail(checked.error().message + "\n");
    }
  }
  // Ctrl-C during a fetch ends the program, as anywhere before the interactive loop. A terminal
  // on standard error shows the spinner while the lists are fetched.
  CancelToken never;
  std::unique_ptr<Spinner> spinner;
  if (standardStreams().errorIsCharDevice) {
    serviceModels.showFetches([&spinner](bool started) {
      if (started) {
        spinner = Spinner::start(STDERR_FILENO);
      } else if (spinner) {
        spinner->Stop();
      }
    });
  }
  std::optional<Error> fetchFailed;
  Result<const ModelInfo*> chosen = serviceModels.choose(
      model, never, [](const std::string& line) { writeAll(STDERR_FILENO, inertControls(line) + "\n"); }, &fetchFailed);
  serviceModels.showFetches({});
  const ModelInfo* info = chosen ? *chosen : nullptr;
  if (!info) {
    writeAll(STDERR_FILENO, "unknown model: " + model + "\n");
    // Only the list could have told: on a terminal, say why the answer may be wrong.
    if (fetchFailed) printHint(listFetchHint(fetchFailed->message));
    return 1;
  }

  const std::string& imageOutput = pickFlag(opts.imageOutput, opts.imageOutputShort);
  const std::string& prompt = pickFlag(opts.prompt, opts.promptShort);
  const bool oneShot = !prompt.empty() || (chosenTemplate && chosenTemplate->prompt);
  if (!imageOutput.empty() && !oneShot) return fail("--image-output requires --prompt\n");
  if (oneShot && info->Type == "image" && imageOutput.empty()) {
    return fail("--image-output is required when using an image model with --prompt\n");
  }
  const std::string& extract = pickFlag(opts.extract, opts.extractShort);
  if (!extract.empty() && info->Type == "image") return fail("--extract cannot be used with an image model\n");

  if (!key || !*key) return fail("NUSK_OPENROUTER_API_KEY environment variable is required\n");
  const std::string apiKey = key;
  // The key goes into a request header: a line break there would end the header early.
  for (const char c : apiKey) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("NUSK_OPENROUTER_API_KEY must not contain line breaks or other control characters\n");
    }
  }
  const Result<Settings> read = readVariables(*config, commandLine, chosenTemplate);
  if (!read) return fail(read.error().message + "\n");
  const Settings& settings = *read;

  std::optional<Continuation> continued;
  if (opts.continueConversation || opts.continueShort) {
    if (oneShot && info->Type == "image") return fail(std::string(kContinueNeedsText) + "\n");
    std::string file = conversationToContinue(conversationsDirectory(), thisTerminal(), isTerminalOpen);
    if (file.empty()) return fail("no conversation to continue\n");
    continued = Continuation{std::move(file), commandLine.model, commandLine.system};
  }
  const Continuation* continuation = continued ? &*continued : nullptr;

  if (oneShot) {
    ReplyOutput output;
    if (opts.json) output.kind = ReplyOutput::Kind::Json;
    if (!extract.empty()) output = {ReplyOutput::Kind::Block, *blockNumber(extract)};
    // A continued conversation keeps its own system prompt unless -s gives one.
    const std::string& system = continuation ? continuation->system : settings.system;
    return runOneshot(apiKey, model, prompt, system, imageOutput, settings, output, continuation, settings.keep,
                      chosenTemplate ? chosenTemplate->prompt : std::nullopt);
  }

  if (info->Type == "image" && !isKittyTerminal()) {
    return fail(
        "image models require a Kitty-compatible terminal; set NUSK_FORCE_KITTY=1 to override, or use --prompt "
        "--image-output for one-shot mode\n");
  }
  Status ended = interactive(apiKey, settings, std::string(info->Type), serviceModels, continuation);
  if (!ended) return fail("error: " + ended.error().message + "\n");
  return 0;
}
