"""The service's model lists: models only the service knows, the cache file,
and the words of "/models".

Every run points XDG_CACHE_HOME at the test's own folder. The fake service
answers the two list paths from service.lists and records those fetches apart
from the chat requests (service.list_requests).
"""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_service import (  # noqa: E402
    IMAGE_MODELS, KEPT_FIELDS, TEXT_MODELS, FakeService, Reply, chunk, error_reply, model_row, sse, stream_reply,
    usage_chunk,
)
from harness import TEST_KEY, UNSET, NuskCase, binary  # noqa: E402
from interactive_output import SPIN, normalize, prompt, request_body, stats, user  # noqa: E402

P = prompt()
NEW = "vendor/new-model"
DAY = 24 * 60 * 60

TEXT_ROWS = [
    model_row(NEW, "Vendor: New Model", context_length=8192, prompt="0.0000001", completion="0.0000004"),
    model_row("openrouter/auto", "Auto Router", context_length=2000000, prompt="-1", completion="-1"),
    {"id": "acme/sonar-clone", "name": "Acme: Sonar Clone", "context_length": None,
     "pricing": {"prompt": "0.000003", "completion": "free"}},
    {"name": "a row without an identifier", "context_length": 10},
    model_row("dual/model", "Dual: Text", context_length=1000, prompt="0.000001", completion="0.000001"),
]
IMAGE_ROWS = [
    model_row("art/painter", "Painter 2"),
    model_row("dual/model", "Dual: Picture"),
]

HEADER = ("MODEL", "PROVIDER", "TYPE", "INPUT $/1M", "OUTPUT $/1M", "CONTEXT")
# The rows of TEXT_ROWS and IMAGE_ROWS as the listing shows them, by identifier.
LISTED = [
    ("acme/sonar-clone", "Acme", "text", "$3", "varies", "-"),
    ("art/painter", "art", "image", "varies", "varies", "-"),
    ("dual/model", "Dual", "image", "varies", "varies", "-"),
    ("openrouter/auto", "openrouter", "text", "varies", "varies", "2,000,000"),
    (NEW, "Vendor", "text", "$0.1", "$0.4", "8,192"),
]
SONAR = ("perplexity/sonar", "Perplexity", "text", "$1", "$1", "127,000")


def table(rows) -> bytes:
    """The six aligned columns: each cell but the last padded to the widest of
    its column plus two spaces."""
    rows = [HEADER, *rows]
    widths = [max(len(row[i]) for row in rows) + 2 for i in range(5)]
    return b"".join(("".join(row[i].ljust(widths[i]) for i in range(5)) + row[5] + "\n").encode() for row in rows)


def reply(text, usage=(12, 3)) -> Reply:
    return stream_reply(sse(chunk(text), usage_chunk(*usage)))


# The fields a cache written now names in its first line: every one the program keeps.
KEPT = KEPT_FIELDS


class ModelListCase(NuskCase):
    def setUp(self):
        super().setUp()
        self.cache_home = os.path.join(self.tmp, "cache")
        self.cache = os.path.join(self.cache_home, "nusk", "models.json")

    def service(self, text=TEXT_ROWS, image=IMAGE_ROWS) -> FakeService:
        service = FakeService().start()
        self.addCleanup(service.stop)
        service.lists[TEXT_MODELS] = text
        service.lists[IMAGE_MODELS] = image
        return service

    def run_nusk(self, service, args, lines=None, key=TEST_KEY, env=None, timeout=20):
        data = None if lines is None else b"".join(line.encode() + b"\n" for line in lines)
        result = self.nusk(args, base_url=service.base_url if service else None, key=key,
                           extra_env={"XDG_CACHE_HOME": self.cache_home, **(env or {})}, input=data,
                           timeout=timeout)
        self.assertNoKeyLeak(result)
        result.stdout = normalize(result.stdout)
        return result

    def write_cache(self, base, age, text=(), image=(), fields=KEPT):
        os.makedirs(os.path.dirname(self.cache), exist_ok=True)
        cache = {"version": 1, "base": base, "fetched": int(time.time()) - age}
        if fields is not None:
            cache["fields"] = fields
        cache.update({"text": {"data": list(text)}, "image": {"data": list(image)}})
        with open(self.cache, "w") as f:
            json.dump(cache, f)

    def cached_ids(self):
        with open(self.cache) as f:
            cache = json.load(f)
        return [r["id"] for r in cache["text"]["data"]], [r["id"] for r in cache["image"]["data"]]

    def assertFetchedOnce(self, service, key=TEST_KEY):
        fetches = service.list_requests
        self.assertEqual([(r.method, r.path) for r in fetches], [("GET", TEXT_MODELS), ("GET", IMAGE_MODELS)])
        for r in fetches:
            self.assertEqual(r.header_values("Authorization"), [f"Bearer {key}"] if key else [])


class ServiceModelTest(ModelListCase):
    def test_a_model_only_the_service_knows_is_accepted_at_start_up(self):
        service = self.service()
        service.add(reply("Hi there."))
        result = self.run_nusk(service, ["-m", NEW], ["hi", "/exit"])
        mine = prompt(NEW)
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, mine + b"\n" + SPIN + b"Hi there.\n"
                          + stats("last:    in 12  out 3  $0.0004  {secs}s",
                                  "session: in 12  out 3  $0.0004  1 reqs  ctx 15/8,192 (0%)") + mine, b""),
                         str(result))
        self.assertEqual([r.body for r in service.requests], [request_body([user("hi")], NEW)])
        self.assertFetchedOnce(service)
        self.assertEqual(self.cached_ids(), ([NEW, "openrouter/auto", "acme/sonar-clone", "dual/model"],
                                             ["art/painter", "dual/model"]))
        with open(self.cache, "rb") as f:
            self.assertNotIn(TEST_KEY.encode(), f.read())

        # A day has not passed: the cache answers and the service is not asked again.
        service.lists[TEXT_MODELS] = []
        service.add(reply("Again."))
        again = self.run_nusk(service, ["-m", NEW, "-p", "hi"])
        self.assertEqual((again.status, again.stdout, again.stderr), (0, b"Again.\n", b""), str(again))
        self.assertEqual(len(service.list_requests), 2)
        self.assertEqual(service.requests[-1].body, request_body([user("hi")], NEW))

    def test_a_row_with_a_lone_surrogate_or_a_bad_byte_costs_nothing(self):
        # What a real list may hold in fields nusk never reads: the other rows are still models.
        rows = [model_row("odd/surrogate", description="half a pair: \ud83d"), *TEXT_ROWS]
        body = json.dumps({"data": rows}, separators=(",", ":")).encode().replace(b"A model.", b"caf\xe9")
        service = self.service(text=Reply(headers=[("Content-Type", "application/json")], pieces=[body],
                                          framing="length"))
        service.add(reply("Hi there."))
        result = self.run_nusk(service, ["-m", NEW, "-p", "hi"])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"Hi there.\n", b""), str(result))
        self.assertEqual(self.cached_ids()[0], ["odd/surrogate", NEW, "openrouter/auto", "acme/sonar-clone",
                                                "dual/model"])

    def test_model_command_switches_to_a_model_only_the_service_knows(self):
        service = self.service()
        service.add(reply("Sure."))
        result = self.run_nusk(service, [], [f"/model {NEW}", "/model", "hi", "/model nobody/knows", "/exit"])
        mine = prompt(NEW)
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, P + mine + f"current model: {NEW}\n".encode() + mine + b"\n" + SPIN + b"Sure.\n"
                          + stats("last:    in 12  out 3  $0.0004  {secs}s",
                                  "session: in 12  out 3  $0.0004  1 reqs  ctx 15/8,192 (0%)")
                          + mine + b"unknown model: nobody/knows\n" + mine, b""), str(result))
        self.assertEqual([r.body for r in service.requests], [request_body([user("hi")], NEW)])
        # Fetched once: after that the lists are fresh, and an unknown name asks nobody.
        self.assertFetchedOnce(service)

    def test_image_list_models_take_the_image_road(self):
        service = self.service()
        for model in ("art/painter", "dual/model"):
            with self.subTest(model):
                result = self.run_nusk(service, ["-m", model, "-p", "a cat"])
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, b"", b"--image-output is required when using an image model with --prompt\n"))
        self.assertFetchedOnce(service)

    def test_unknown_model_after_a_fetch_and_after_a_failed_fetch(self):
        answers = {
            "lists without it": TEXT_ROWS,
            "an error status": error_reply(500, b'{"error":{"message":"down"}}'),
            "not a list": error_reply(200, b'{"data":{"id":"nobody/knows"}}'),
            "not JSON": error_reply(200, b"<html>busy</html>", "text/html"),
        }
        for name, answer in answers.items():
            with self.subTest(name):
                if os.path.exists(self.cache):
                    os.remove(self.cache)
                service = self.service(text=answer)
                oneshot = self.run_nusk(service, ["-m", "nobody/knows", "-p", "hi"])
                self.assertEqual((oneshot.status, oneshot.stdout, oneshot.stderr),
                                 (1, b"", b"unknown model: nobody/knows\n"))
                self.assertEqual(len(service.list_requests), 2 if name == "lists without it" else 1)
                # A failed fetch leaves no cache, so the next choice asks again.
                self.assertEqual(os.path.exists(self.cache), name == "lists without it")
                talk = self.run_nusk(service, [], ["/model nobody/knows", "/model", "/exit"])
                self.assertEqual((talk.status, talk.stdout, talk.stderr),
                                 (0, P + b"unknown model: nobody/knows\n" + P + b"current model: openrouter/auto\n"
                                  + P, b""))
                # Both lists once, or the text list in each of the two runs.
                self.assertEqual(len(service.list_requests), 2)
                self.assertEqual(service.requests, [])

    def test_a_fetch_that_does_not_answer_gives_up_after_five_seconds(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        service = self.service(text=Reply(hold=gate))
        started = time.monotonic()
        result = self.run_nusk(service, ["-m", "nobody/knows"])
        elapsed = time.monotonic() - started
        self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", b"unknown model: nobody/knows\n"))
        self.assertGreaterEqual(elapsed, 4.5)
        self.assertLess(elapsed, 9)

    def test_the_lists_are_fetched_without_a_key_that_cannot_be_sent(self):
        for name, key in (("no key", UNSET), ("a control byte", "sk-or-v1-\x01x")):
            with self.subTest(name):
                if os.path.exists(self.cache):
                    os.remove(self.cache)
                service = self.service()
                result = self.run_nusk(service, ["-m", "nobody/knows"], key=key)
                self.assertEqual((result.status, result.stderr), (1, b"unknown model: nobody/knows\n"))
                self.assertFetchedOnce(service, key=None)


    def test_a_bad_variable_is_refused_before_the_lists_are_fetched(self):
        # Only a fetch could tell whether the model exists: the variables are checked first.
        bad = {
            "NUSK_RETRIES": ({"NUSK_RETRIES": "many"}, b"NUSK_RETRIES"),
            "NUSK_KEEP": ({"NUSK_KEEP": "2"}, b"NUSK_KEEP"),
            "NUSK_WRAP_WIDTH": ({"NUSK_WRAP_WIDTH": "wide"}, b"NUSK_WRAP_WIDTH"),
        }
        for name, (env, named) in bad.items():
            with self.subTest(name):
                service = self.service()
                result = self.run_nusk(service, ["-m", "nobody/knows", "-p", "hi"], env=env)
                self.assertEqual((result.status, result.stdout), (1, b""))
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(named, result.stderr)
                self.assertEqual(service.list_requests, [])
        # A model the catalogue knows keeps the usual order: the key is checked before the variables.
        service = self.service()
        result = self.run_nusk(service, ["-p", "hi"], key=UNSET, env={"NUSK_RETRIES": "many"})
        self.assertEqual((result.status, result.stderr), (1, b"NUSK_OPENROUTER_API_KEY environment variable is required\n"))


class CacheTest(ModelListCase):
    def test_an_old_cache_answers_what_it_knows_and_is_fetched_anew_for_the_rest(self):
        service = self.service()
        self.write_cache(service.base_url, DAY + 60, text=[model_row("old/model", context_length=100)])
        result = self.run_nusk(service, ["-m", "old/model"], ["/model", "/exit"])
        self.assertEqual((result.status, result.stdout), (0, prompt("old/model") + b"current model: old/model\n"
                                                            + prompt("old/model")), str(result))
        self.assertEqual(service.list_requests, [])

        result = self.run_nusk(service, ["-m", NEW], ["/exit"])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, prompt(NEW), b""), str(result))
        self.assertFetchedOnce(service)
        self.assertEqual(self.cached_ids()[0], [NEW, "openrouter/auto", "acme/sonar-clone", "dual/model"])

    def test_a_fresh_cache_is_not_fetched_again(self):
        service = self.service()
        self.write_cache(service.base_url, DAY - 600, text=[model_row("old/model")])
        result = self.run_nusk(service, ["-m", NEW])
        self.assertEqual((result.status, result.stderr), (1, f"unknown model: {NEW}\n".encode()))
        self.assertEqual(service.list_requests, [])

    def test_a_fresh_cache_without_a_kept_field_is_fetched_anew(self):
        service = self.service()
        kept = KEPT
        self.write_cache(service.base_url, 60, text=[model_row("old/model")], fields=kept)
        result = self.run_nusk(service, ["-m", NEW])
        self.assertEqual((result.status, result.stderr), (1, f"unknown model: {NEW}\n".encode()))
        self.assertEqual(service.list_requests, [])

        # Written without the completion price: its rows answer, and the lists are fetched anew.
        self.write_cache(service.base_url, 60, text=[model_row("old/model")], fields=kept[:-1])
        result = self.run_nusk(service, ["-m", "old/model"], ["/exit"])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, prompt("old/model"), b""), str(result))
        self.assertEqual(service.list_requests, [])
        result = self.run_nusk(service, ["-m", NEW], ["/exit"])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, prompt(NEW), b""), str(result))
        self.assertFetchedOnce(service)
        with open(self.cache) as f:
            self.assertEqual(json.load(f)["fields"], kept)

    def test_a_cache_from_another_address_counts_as_none(self):
        service = self.service()
        self.write_cache("http://127.0.0.1:1", 60, text=[model_row("old/model")])
        result = self.run_nusk(service, ["-m", "old/model"])
        self.assertEqual((result.status, result.stderr), (1, b"unknown model: old/model\n"))
        self.assertFetchedOnce(service)
        with open(self.cache) as f:
            self.assertEqual(json.load(f)["base"], service.base_url)

    def test_the_file_is_private_and_holds_no_password(self):
        service = self.service()
        base = service.base_url.replace("http://", "http://someone:hunter2-secret@")
        masked = service.base_url.replace("http://", "http://***@")
        for args in (["-m", NEW], ["-m", NEW]):  # the second run is answered from the file
            result = self.nusk(args, base_url=base, extra_env={"XDG_CACHE_HOME": self.cache_home},
                               input=b"/exit\n")
            self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        self.assertFetchedOnce(service)
        with open(self.cache, "rb") as f:
            content = f.read()
        self.assertNotIn(b"hunter2", content)
        self.assertNotIn(b"someone", content)
        self.assertEqual(json.loads(content)["base"], masked)
        self.assertEqual(os.stat(self.cache).st_mode & 0o777, 0o600)

    def test_a_broken_cache_is_replaced(self):
        service = self.service()
        os.makedirs(os.path.dirname(self.cache))
        with open(self.cache, "w") as f:
            f.write('{"version":1,"base":')
        result = self.run_nusk(service, ["-m", NEW], ["/exit"])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, prompt(NEW), b""), str(result))
        self.assertFetchedOnce(service)
        self.assertEqual(self.cached_ids()[1], ["art/painter", "dual/model"])

    def test_a_cache_that_cannot_be_written_is_said_once_and_the_model_still_works(self):
        service = self.service()
        service.add(reply("Fine."))
        os.makedirs(self.cache)  # a folder where the file belongs
        result = self.run_nusk(service, ["-m", NEW, "-p", "hi"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, b"Fine.\n", f"cannot save the model list: rename {self.cache}: is a directory\n".encode()),
                         str(result))
        self.assertEqual(service.requests[0].body, request_body([user("hi")], NEW))

    def test_the_default_place_is_under_home(self):
        service = self.service()
        result = self.run_nusk(service, ["-m", NEW], ["/exit"], env={"XDG_CACHE_HOME": UNSET})
        self.assertEqual((result.status, result.stderr), (0, b""), str(result))
        default = os.path.join(self.home, ".cache", "nusk", "models.json")
        self.assertTrue(os.path.isfile(default))
        self.assertEqual(os.stat(os.path.dirname(default)).st_mode & 0o777, 0o700)
        self.assertFalse(os.path.exists(self.cache))

    def test_version_help_and_built_in_models_fetch_nothing(self):
        service = self.service()
        os.makedirs(self.cache)  # writing it would say so
        for args in (["--version"], ["--help"], ["-m", "perplexity/sonar"], []):
            with self.subTest(args):
                result = self.run_nusk(service, args, ["/model", "/exit"])
                self.assertEqual(result.status, 0)
                self.assertNotIn(b"model list", result.stderr)
        self.assertEqual(service.list_requests, [])


class ModelsCommandTest(ModelListCase):
    def test_all_lists_every_model_of_the_service_by_identifier(self):
        service = self.service()
        result = self.run_nusk(service, [], ["/models all", "/models all", "/exit"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, P + table(LISTED) + P + table(LISTED) + P, b""), str(result))
        self.assertFetchedOnce(service)

    def test_a_word_lists_matching_built_in_rows_first(self):
        service = self.service()
        self.write_cache(service.base_url, 60, TEXT_ROWS, IMAGE_ROWS)
        result = self.run_nusk(service, [], ["/models SONAR", "/models auto", "/models zzz", "/models Painter x",
                                               "/exit"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, P + table([SONAR, LISTED[0]])
                          + P + table([("openrouter/auto", "OpenRouter", "text", "varies", "varies", "1,000,000")])
                          + P + b"no models match zzz\n"
                          + P + table([LISTED[1]]) + P, b""), str(result))
        self.assertEqual(service.list_requests, [])

    def test_a_word_with_an_old_cache_fetches_first(self):
        service = self.service()
        self.write_cache(service.base_url, 2 * DAY, text=[model_row("old/model")])
        result = self.run_nusk(service, [], ["/models model", "/exit"])
        self.assertEqual((result.stdout, result.stderr), (P + table([LISTED[2], LISTED[4]]) + P, b""))
        self.assertFetchedOnce(service)

    def test_refresh_fetches_now_and_keeps_the_old_cache_on_error(self):
        service = self.service()
        self.write_cache(service.base_url, 60, text=[model_row("old/model")])
        result = self.run_nusk(service, [], ["/models refresh", f"/model {NEW}", "/exit"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, P + b"4 text models and 2 image models from the service\n" + P + prompt(NEW), b""))
        self.assertFetchedOnce(service)
        with open(self.cache, "rb") as f:
            good = f.read()

        service.lists[IMAGE_MODELS] = error_reply(503, b'{"error":\r\n{"message":"try later"}}\n')
        result = self.run_nusk(service, [], ["/models refresh", "/models all", "/exit"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (0, P + b'error: HTTP 503: {"error": {"message":"try later"}}\n' + P + table(LISTED) + P,
                          b""), str(result))
        with open(self.cache, "rb") as f:
            self.assertEqual(f.read(), good)

        result = self.run_nusk(None, [], ["/models refresh", "/exit"])
        self.assertRegex(result.stdout, rb'^openrouter/auto> error: Get "http://127\.0\.0\.1:\d+/api/v1/models": '
                                        rb'[^\n]+\nopenrouter/auto> $')

    def test_all_without_any_list_shows_the_error(self):
        result = self.run_nusk(None, [], ["/models all", "/models sonar", "/exit"])
        self.assertEqual(result.status, 0)
        self.assertRegex(result.stdout, rb'^openrouter/auto> error: Get "http://127\.0\.0\.1:\d+/api/v1/models": '
                                        rb'[^\n]+\nopenrouter/auto> error: [^\n]+\n'
                                        + re.escape(table([SONAR])) + rb"openrouter/auto> $")

    def test_models_alone_is_the_catalogue_and_fetches_nothing(self):
        service = self.service()
        result = self.run_nusk(service, [], ["/models", "/models  ", "/exit"])
        self.assertEqual(result.status, 0)
        self.assertTrue(result.stdout.startswith(P + b"MODEL                            PROVIDER"), result.stdout)
        self.assertIn(b"\nz-ai/glm-5.2  ", result.stdout)
        self.assertNotIn(NEW.encode(), result.stdout)
        self.assertEqual(service.list_requests, [])


class InterruptTest(ModelListCase):
    def start(self, service, args, stdin_bytes=b""):
        read_end, write_end = os.pipe()
        os.write(write_end, stdin_bytes)
        os.close(write_end)
        env = self.env(service.base_url, XDG_CACHE_HOME=self.cache_home)
        try:
            proc = subprocess.Popen([binary(), *args], env=env, cwd=self.work, stdin=read_end,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        finally:
            os.close(read_end)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        return proc

    def test_ctrl_c_during_a_fetch_in_the_loop_cancels_and_changes_nothing(self):
        for line in (f"/model {NEW}", "/models all", "/models refresh", "/models new"):
            with self.subTest(line):
                gate = threading.Event()
                self.addCleanup(gate.set)
                service = self.service(text=Reply(hold=gate))
                proc = self.start(service, [], f"{line}\n/model\n/exit\n".encode())
                service.wait_list_requests(1)
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=20)
                gate.set()
                self.assertEqual((proc.returncode, out, err),
                                 (0, P + b"[cancelled]\n" + P + b"current model: openrouter/auto\n" + P, b""))
                self.assertFalse(os.path.exists(self.cache))

    def test_ctrl_c_during_a_fetch_at_start_up_ends_the_program(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        service = self.service(text=Reply(hold=gate))
        proc = self.start(service, ["-m", NEW], b"/exit\n")
        service.wait_list_requests(1)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
        self.assertEqual((proc.returncode, out, err), (-signal.SIGINT, b"", b""))
        self.assertFalse(os.path.exists(self.cache))


if __name__ == "__main__":
    unittest.main()
