"""A reply the model did not end by itself says so.

The last choice event carries finish_reason: "length" (the output limit was
reached) and "content_filter" (the provider stopped the reply) add one line
after the reply and its citations: dim before the statistics in the
interactive mode, on standard error in the one-shot mode (status 0). Every
other value adds nothing, and the line is never stored.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, chunk, citation, sse, stream_reply, usage_chunk  # noqa: E402
from harness import NuskCase  # noqa: E402
from interactive_output import DIM, RESET, SPIN, normalize, prompt, stats  # noqa: E402

P = prompt()
CUT = b"[cut short: the model reached its output limit]"
FILTERED = b"[stopped by the provider's content filter]"
NOTES = {"length": CUT, "content_filter": FILTERED}
TIME = re.compile(rb'"time":"[^"]*"')


def finished(reason, text="Hi there", annotations=None, usage=True):
    """Text, then the last choice event as the service sends it (sample of a
    reply cut at the output limit), then the usage event."""
    last = chunk("", annotations=annotations)
    last["choices"][0]["finish_reason"] = reason
    if reason == "length":
        last["choices"][0]["native_finish_reason"] = "max_tokens"
    events = [chunk(text), last]
    if reason == "absent":
        del last["choices"][0]["finish_reason"]
    if usage:
        events.append(usage_chunk(12, 4096, 0.041))
    return stream_reply(sse(*events), 23)


class FinishReasonTest(NuskCase):
    def read_file(self, name: str) -> bytes:
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def test_one_shot_note_on_standard_error(self):
        link = [citation("https://a.example/", "A")]
        cases = [("length", CUT + b"\n"), ("content_filter", FILTERED + b"\n"),
                 ("stop", b""), ("tool_calls", b""), (None, b""), ("absent", b""), ("max_tokens", b"")]
        for reason, stderr in cases:
            with self.subTest(reason=reason):
                with FakeService([finished(reason, annotations=link)]) as service:
                    result = self.nusk(["-p", "hello"], base_url=service.base_url)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (0, b"Hi there\n\n[1] A - https://a.example/\n", stderr), str(result))

    def test_interactive_note_between_citations_and_statistics(self):
        link = [citation("https://a.example/")]
        turn = stats("last:    in 12  out 4,096  $0.0410  {secs}s  via openai/gpt-4o",
                     "session: in 12  out 4,096  $0.0410  1 reqs  ctx 4,108/1,000,000 (0%)")
        for reason in ("length", "content_filter", "stop"):
            with self.subTest(reason=reason):
                with FakeService([finished(reason, annotations=link)]) as service:
                    result = self.nusk([], base_url=service.base_url, input=b"hello\n/exit\n")
                note = DIM + NOTES[reason] + RESET + b"\n" if reason in NOTES else b""
                self.assertEqual((result.status, result.stderr), (0, b""), str(result))
                self.assertEqual(normalize(result.stdout),
                                 P + b"\n" + SPIN + b"Hi there\n\n[1] https://a.example/\n" + note + turn + P)

    def test_interactive_note_without_statistics(self):
        with FakeService([finished("length", usage=False)]) as service:
            result = self.nusk([], base_url=service.base_url, input=b"hello\n/exit\n")
        self.assertEqual(normalize(result.stdout), P + b"\n" + SPIN + b"Hi there\n" + DIM + CUT + RESET + b"\n" + P)

    def test_saved_files_are_those_of_a_reply_that_ended_by_itself(self):
        saved = {}
        for reason in ("length", "content_filter", "stop"):
            with FakeService([finished(reason), finished(reason, "Again")]) as service:
                result = self.nusk([], base_url=service.base_url,
                                   input=b"hello\nmore\n/save-session %s\n/exit\n" % reason.encode())
            self.assertEqual(result.status, 0, str(result))
            records, transcript = (self.read_file(reason + ext) for ext in (".jsonl", ".txt"))
            saved[reason] = (TIME.sub(b"<time>", records), normalize(transcript))
        self.assertNotIn(b"cut short", saved["length"][1])
        self.assertEqual(saved["length"], saved["stop"])
        self.assertEqual(saved["content_filter"], saved["stop"])


if __name__ == "__main__":
    unittest.main()
