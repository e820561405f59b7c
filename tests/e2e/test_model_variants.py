"""Model variants and presets: a documented suffix after a known identifier,
"@preset/NAME" and "MODEL@preset/NAME", by -m and "/model", in the
interactive and the one-shot mode; what each request names; the context the
statistics count against. (Their prices, which nothing prints, are checked by
the unit tests of models/variants.)
"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (  # noqa: E402
    IMAGE_MODELS, TEXT_MODELS, FakeService, chunk, model_row, sse, stream_reply, usage_chunk,
)
from harness import NuskCase  # noqa: E402
from interactive_output import SPIN, normalize, prompt, stats  # noqa: E402

BASE = "vendor/new-model"
SUFFIXES = [":nitro", ":floor", ":exacto", ":thinking", ":free", ":extended", ":online"]
TEXT_ROWS = [
    model_row(BASE, "Vendor: New Model", context_length=8192, prompt="0.0000001", completion="0.0000004"),
    # The list has this variant as a row of its own, with a context of its own.
    model_row(BASE + ":thinking", "Vendor: New Model (thinking)", context_length=4096, prompt="0", completion="0"),
]
CTX = re.compile(rb"ctx [0-9,]+/([0-9,]+) ")


def reply(text="ok"):
    return stream_reply(sse(chunk(text), usage_chunk(12, 3)))


class VariantCase(NuskCase):
    def setUp(self):
        super().setUp()
        self.cache_home = os.path.join(self.tmp, "cache")
        self.service = FakeService().start()
        self.addCleanup(self.service.stop)
        self.service.lists[TEXT_MODELS] = TEXT_ROWS
        self.service.lists[IMAGE_MODELS] = []

    def run_nusk(self, args, lines=None):
        data = None if lines is None else b"".join(line.encode() + b"\n" for line in lines)
        result = self.nusk(args, base_url=self.service.base_url, extra_env={"XDG_CACHE_HOME": self.cache_home},
                           input=data)
        result.stdout = normalize(result.stdout)
        return result

    def sent_models(self):
        return [json.loads(r.body)["model"] for r in self.service.requests]


class VariantTest(VariantCase):
    def test_every_suffix_after_a_listed_and_a_built_in_identifier(self):
        chosen = [BASE + s for s in SUFFIXES] + ["openai/gpt-5.5:nitro", "openai/gpt-5.5:online"]
        self.service.add(*[reply() for _ in chosen])
        lines = [line for model in chosen for line in ("/model " + model, "hi")] + ["/exit"]
        result = self.run_nusk([], lines)
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        # Each prompt names the model as typed, and nothing is said when switching.
        self.assertEqual(re.findall(rb"([^\s>]+)> ", result.stdout),
                         [b"openrouter/auto"] + [m.encode() for m in chosen for _ in (0, 1)])
        # Sent as typed, but ":online" as the identifier before it.
        self.assertEqual(self.sent_models(),
                         [BASE + s for s in SUFFIXES[:-1]] + [BASE, "openai/gpt-5.5:nitro", "openai/gpt-5.5"])
        # The base row's context, but the list's own row for the variant it lists.
        self.assertEqual(CTX.findall(result.stdout),
                         [b"8,192", b"8,192", b"8,192", b"4,096", b"8,192", b"8,192", b"8,192",
                          b"1,050,000", b"1,050,000"])
        self.assertEqual(len(self.service.list_requests), 2, "the lists fetched once")

    def test_a_variant_at_start_up_byte_for_byte(self):
        self.service.add(reply("Hi there."))
        model = BASE + ":nitro"
        result = self.run_nusk(["-m", model], ["hi", "/model", "/exit"])
        mine = prompt(model)
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, mine + b"\n" + SPIN + b"Hi there.\n"
                          + stats("last:    in 12  out 3  $0.0004  {secs}s",
                                  "session: in 12  out 3  $0.0004  1 reqs  ctx 15/8,192 (0%)")
                          + mine + b"current model: " + model.encode() + b"\n" + mine, b""), str(result))
        self.assertEqual(self.sent_models(), [model])

    def test_unknown_bases_and_suffixes_are_refused(self):
        for model in ("vendor/unknown:nitro", BASE + ":turbo", "vendor/unknown@preset/team", BASE + "@preset/"):
            with self.subTest(model):
                result = self.run_nusk(["-m", model])
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, b"", b"unknown model: " + model.encode() + b"\n"), str(result))
        result = self.run_nusk([], ["/model vendor/unknown:nitro", "/model openai/gpt-5.5:NITRO", "/model", "/exit"])
        self.assertEqual(result.stdout, prompt() + b"unknown model: vendor/unknown:nitro\n" + prompt()
                         + b"unknown model: openai/gpt-5.5:NITRO\n" + prompt()
                         + b"current model: openrouter/auto\n" + prompt(), str(result))
        self.assertEqual(self.service.requests, [])

    def test_presets_are_sent_as_typed(self):
        chosen = ["@preset/team", BASE + "@preset/team-2", "openai/gpt-5.5:nitro@preset/fast"]
        self.service.add(*[reply() for _ in chosen])
        lines = [line for model in chosen[1:] for line in ("/model " + model, "hi")]
        result = self.run_nusk(["-m", chosen[0]], ["hi", *lines, "/exit"])
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertEqual(self.sent_models(), chosen)
        # A preset alone counts against the default context; one on a model, against that model's.
        self.assertEqual(CTX.findall(result.stdout), [b"1,000,000", b"8,192", b"1,050,000"])

    def test_one_shot_mode(self):
        for model, sent in (("openai/gpt-5.5:online", "openai/gpt-5.5"), ("openai/gpt-5.5:floor", None),
                            ("@preset/team", None)):
            with self.subTest(model):
                self.service.add(reply("fine"))
                before = len(self.service.requests)
                result = self.run_nusk(["-m", model, "-p", "hi"])
                self.assertEqual((result.status, result.stdout, result.stderr), (0, b"fine\n", b""), str(result))
                self.assertEqual(self.sent_models()[before:], [sent or model])
        # A variant of a built-in model needs no list.
        self.assertEqual(self.service.list_requests, [])


if __name__ == "__main__":
    unittest.main()
