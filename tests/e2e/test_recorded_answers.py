"""Answers of the real service, as other projects recorded them, replayed by
the fake service (the files in recordings/, each with its source beside it).

An event holding a generated picture is about 2 MB on one line; a model that
declines streams its answer as "refusal" with empty "content".
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import FakeService, chunk, sse, stream_reply, usage_chunk  # noqa: E402
from harness import NuskCase  # noqa: E402
from interactive_output import SPIN, assistant, normalize, prompt, request_body, stats, user  # noqa: E402

RECORDINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recordings")
IMAGE_IN_TEXT = "010-pydantic-ai-image-stream-text-and-image.sse"
REFUSAL = "052-rig-gpt4o-azure-refusal.sse"
REFUSAL_TEXT = b"I'm very sorry, but I can't assist with this request."
P = prompt()


def recording(name: str, piece_size: int = 65536):
    with open(os.path.join(RECORDINGS, name), "rb") as f:
        return stream_reply(f.read(), piece_size=piece_size)


class RecordedAnswerTest(NuskCase):
    def oneshot(self, *replies):
        with FakeService(replies) as service:
            result = self.nusk(["-p", "hi"], base_url=service.base_url)
        self.assertNoKeyLeak(result)
        return result

    def test_an_event_over_a_mebibyte_is_read(self):
        with open(os.path.join(RECORDINGS, IMAGE_IN_TEXT), "rb") as f:
            self.assertGreater(max(len(line) for line in f), 1 << 20)
        result = self.oneshot(recording(IMAGE_IN_TEXT))
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"Here you go: \n", b""), str(result))

    def test_refusal_text_is_the_reply(self):
        result = self.oneshot(recording(REFUSAL, piece_size=97))
        self.assertEqual((result.status, result.stdout, result.stderr), (0, REFUSAL_TEXT + b"\n", b""), str(result))

    def test_a_refusal_is_shown_counted_and_carried_in_a_session(self):
        self.write_file("sess/.keep", "")
        data = b"hello\nagain\n/save-session s\n/exit\n"
        with FakeService([recording(REFUSAL), stream_reply(sse(chunk("Fine."), usage_chunk(70, 2, 0.0001)))]) as service:
            result = self.nusk(["-S", "sess"], base_url=service.base_url, input=data)
            requests = service.requests
        self.assertNoKeyLeak(result)
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(normalize(result.stdout),
                         P + b"\n" + SPIN + REFUSAL_TEXT + b"\n"
                         + stats("last:    in 49  out 14  $0.0003  {secs}s  via openai/gpt-4o",
                                 "session: in 49  out 14  $0.0003  1 reqs  ctx 63/1,000,000 (0%)")
                         + P + b"\n" + SPIN + b"Fine.\n"
                         + stats("last:    in 70  out 2  $0.0001  {secs}s  via openai/gpt-4o",
                                 "session: in 119  out 16  $0.0004  2 reqs  ctx 135/1,000,000 (0%)")
                         + P + b"saved sess/s.txt and sess/s.jsonl (4 messages)\n" + P)
        self.assertEqual(requests[1].body, request_body([user("hello"), assistant(REFUSAL_TEXT.decode()),
                                                         user("again")]))
        with open(os.path.join(self.work, "sess", "s.jsonl"), "rb") as f:
            self.assertIn(b'"content":"' + REFUSAL_TEXT + b'"', f.read())


if __name__ == "__main__":
    unittest.main()
