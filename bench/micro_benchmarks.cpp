// Micro-benchmarks of the hot paths: event decoding, JSON writing, word wrapping, base64, artifact
// extraction and record lines. Inputs are generated here from a fixed seed, shaped like the
// replies the program streams (prose with some non-ASCII words, fenced code blocks).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/json_writer.h"
#include "service/chat_request.h"
#include "service/event_stream.h"
#include "service/messages.h"
#include "session/artifacts.h"
#include "session/record_line.h"
#include "session/session.h"
#include "term/output.h"
#include "term/wrap_width.h"
#include "term/wrap_writer.h"

namespace {

using namespace nusk;

// A small deterministic generator (64-bit LCG), enough for shaping test text.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::size_t below(std::size_t n) { return next() % n; }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }

 private:
  std::uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "the",     "of",     "and",    "to",       "in",      "is",       "that",    "for",     "it",
    "as",      "with",   "was",    "on",       "be",      "by",       "this",    "are",     "or",
    "from",    "at",     "which",  "have",     "not",     "they",     "you",     "one",     "all",
    "were",    "can",    "there",  "function", "value",   "return",   "request", "stream",  "buffer",
    "memory",  "string", "parse",  "event",    "client",  "server",   "latency", "vector",  "pointer",
    "compile", "thread", "socket", "header",   "payload", "response", "message", "through", "because"};
constexpr std::string_view kIntlWords[] = {"café",   "naïve",  "Grüße",    "Straße", "über", "日本語", "中文",
                                           "привет", "данные", "καλημέρα", "🙂",   "🚀",    "→",      "…"};
constexpr std::string_view kCodeBlocks[] = {
    "```python\ndef merge(a, b):\n    out = []\n    i = j = 0\n    while i < len(a) and j < len(b):\n"
    "        if a[i] <= b[j]:\n            out.append(a[i]); i += 1\n        else:\n"
    "            out.append(b[j]); j += 1\n    return out + a[i:] + b[j:]\n```\n",
    "```go\nfunc handle(w http.ResponseWriter, r *http.Request) {\n\tw.Header().Set(\"Content-Type\", "
    "\"text/plain\")\n\tfmt.Fprintf(w, \"hello, %s\\n\", r.URL.Path)\n}\n```\n",
    "```bash\nfor f in *.log; do\n  grep -c 'ERROR' \"$f\" | tee -a summary.txt\ndone\n```\n",
};

// Markdown-ish prose of at least `bytes` bytes: sentences, paragraphs, now and then a code block.
std::string prose(std::size_t bytes, std::uint64_t seed) {
  Rng rng(seed);
  std::string out;
  out.reserve(bytes + 512);
  while (out.size() < bytes) {
    if (rng.below(100) < 12) {
      out += kCodeBlocks[rng.below(std::size(kCodeBlocks))];
      out += '\n';
      continue;
    }
    const std::size_t sentences = rng.between(2, 6);
    for (std::size_t s = 0; s < sentences; ++s) {
      const std::size_t words = rng.between(6, 22);
      for (std::size_t w = 0; w < words; ++w) {
        if (w) out += ' ';
        out += rng.below(100) < 3 ? kIntlWords[rng.below(std::size(kIntlWords))] : kWords[rng.below(std::size(kWords))];
      }
      out += ". ";
    }
    out += "\n\n";
  }
  return out;
}

// Cuts text into pieces of 20 to 200 bytes, never inside a UTF-8 character.
std::vector<std::string> pieces(const std::string& text, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + rng.between(20, 200));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

constexpr std::string_view kEventPrefix =
    "data: {\"id\":\"gen-1765800000-Xq3vLm9TbR2kPz8WnY4c\",\"provider\":\"OpenAI\",\"model\":\"openai/gpt-4o\","
    "\"object\":\"chat.completion.chunk\",\"created\":1765800000,\"choices\":[{\"index\":0,\"delta\":"
    "{\"role\":\"assistant\",\"content\":";
constexpr std::string_view kEventSuffix =
    "},\"finish_reason\":null,\"native_finish_reason\":null,\"logprobs\":null}]}\n\n";
constexpr std::string_view kStreamTail =
    "data: {\"id\":\"gen-1\",\"model\":\"openai/gpt-4o\",\"object\":\"chat.completion.chunk\",\"choices\":[],"
    "\"usage\":{\"prompt_tokens\":1234,\"completion_tokens\":250000,\"total_tokens\":251234,\"cost\":2.5}}\n\n"
    "data: [DONE]\n\n";

struct EventStream {
  std::string body;
  std::size_t events = 0;
  std::size_t contentBytes = 0;
};

// The event stream of a reply of about `contentBytes` bytes of text, one event per piece.
EventStream eventStream(std::size_t contentBytes) {
  EventStream s;
  const std::string text = prose(contentBytes, 1);
  for (const std::string& piece : pieces(text, 2)) {
    s.body += kEventPrefix;
    appendJsonString(s.body, piece);
    s.body += kEventSuffix;
    ++s.events;
  }
  s.body += kStreamTail;
  s.contentBytes = text.size();
  return s;
}

// ---------------------------------------------------------------------------------------------

// The reply of 1 MB of text as it arrives: event stream bytes in network reads of `range(0)` bytes.
void BM_EventStreamDecode(benchmark::State& state) {
  static const EventStream stream = eventStream(1'000'000);
  const std::size_t read = static_cast<std::size_t>(state.range(0));
  std::size_t delivered = 0;
  for (auto _ : state) {
    EventStreamDecoder decoder(nullptr, [&delivered](std::string_view t) { delivered += t.size(); });
    std::string_view rest = stream.body;
    while (!rest.empty()) {
      const std::size_t n = std::min(read, rest.size());
      if (!decoder.feed(rest.substr(0, n))) break;
      rest.remove_prefix(n);
    }
    decoder.finish();
    benchmark::DoNotOptimize(decoder.reply().content.data());
  }
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.body.size()));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * stream.events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventStreamDecode)->Arg(16384)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// appendJsonString over 1 MB of prose with quotes, newlines and non-ASCII characters.
void BM_JsonString(benchmark::State& state) {
  static const std::string text = prose(1'000'000, 3);
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonString)->Unit(benchmark::kMicrosecond);

// The request body of a conversation of 200 messages (about 300 KB), as sent on every turn.
void BM_ChatRequestBody(benchmark::State& state) {
  static const std::vector<Message> messages = [] {
    std::vector<Message> m;
    for (int i = 0; i < 200; ++i) {
      m.push_back(Message{i % 2 ? "assistant" : "user", MessageContent(prose(i % 2 ? 2500 : 400, 10 + i))});
    }
    return m;
  }();
  MessageRefs refs;
  for (const Message& m : messages) refs.push_back(&m);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = chatRequestBody(RequestOptions{"anthropic/claude-sonnet-4.6"}, refs);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ChatRequestBody)->Unit(benchmark::kMicrosecond);

// Word wrapping of a 1 MB reply arriving in pieces of 20 to 200 bytes, as for a terminal, into
// memory that is emptied at each flush (one per 16 KB of input, as one network read would).
void BM_WrapWriter(benchmark::State& state) {
  static const std::vector<std::string> input = pieces(prose(1'000'000, 4), 5);
  std::size_t bytes = 0;
  for (const std::string& p : input) bytes += p.size();
  std::string printed;
  for (auto _ : state) {
    Output out(printed, true);
    wrapWriter wrap(out, wrapWidth);
    std::size_t sinceFlush = 0;
    for (const std::string& p : input) {
      wrap.WriteString(p);
      sinceFlush += p.size();
      if (sinceFlush >= 16384) {
        out.flush();
        printed.clear();
        sinceFlush = 0;
      }
    }
    wrap.Flush();
    out.flush();
    printed.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WrapWriter)->Unit(benchmark::kMillisecond);

// base64 of a 2.25 MB image (3 MB of text), the size of a generated picture.
void BM_Base64Encode(benchmark::State& state) {
  static const std::string bytes = [] {
    Rng rng(6);
    std::string b(2'250'000, '\0');
    for (char& c : b) c = static_cast<char>(rng.next());
    return b;
  }();
  for (auto _ : state) {
    std::string text = base64Encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMicrosecond);

void BM_Base64Decode(benchmark::State& state) {
  static const std::string text = [] {
    Rng rng(7);
    std::string b(2'250'000, '\0');
    for (char& c : b) c = static_cast<char>(rng.next());
    return base64Encode(b);
  }();
  for (auto _ : state) {
    Result<std::string> bytes = base64Decode(text);
    if (!bytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMicrosecond);

// Code blocks of one typical reply (about 3 KB, two blocks) and of a 1 MB reply.
void BM_ExtractArtifacts(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)), 8);
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<Artifact> artifacts = extractArtifacts(text, 1, Timestamp{});
    found = artifacts.size();
    benchmark::DoNotOptimize(artifacts.data());
  }
  state.counters["blocks"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractArtifacts)->Arg(3000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// One assistant record line of a session file (about 3 KB): written, and read back.
const std::string& sampleReply() {
  static const std::string reply = prose(3000, 9);
  return reply;
}

turnMeta sampleMeta() {
  turnMeta meta;
  meta.Usage = Usage{1200, 650, 1850, 0.00123};
  meta.Model = "anthropic/claude-sonnet-4.6";
  meta.Time = Timestamp::now();
  return meta;
}

void BM_RecordLineEncode(benchmark::State& state) {
  const Message message{"assistant", MessageContent(sampleReply())};
  const turnMeta meta = sampleMeta();
  std::string line;
  for (auto _ : state) {
    line.clear();
    Status ok = appendRecordLine(line, message, &meta);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RecordLineEncode)->Unit(benchmark::kMicrosecond);

void BM_RecordLineDecode(benchmark::State& state) {
  const Message message{"assistant", MessageContent(sampleReply())};
  const turnMeta meta = sampleMeta();
  std::string line;
  if (!appendRecordLine(line, message, &meta)) {
    state.SkipWithError("encode failed");
    return;
  }
  line.pop_back();  // the "\n"
  for (auto _ : state) {
    Result<sessionRecord> record = decodeRecordLine(line);
    if (!record) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RecordLineDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
