"""set_base_url: one call points every data module, loaded or not, at a
service; bad addresses change nothing; plain http to another machine warns
once per process, QUORVANE_BASE_URL included."""

import importlib
import textwrap

import pytest

import quorvane.config.config as config
import sample_service
from conftest import in_child
from quorvane.config import set_base_url
from quorvane.process_client.login import Client
from quorvane.process_stock import DATA_MODULES

MODULES = [importlib.import_module(name) for name in DATA_MODULES]
CALLS = [("get_priceBars", ("W",)), ("get_order_flow", ("W",)), ("get_foreign", ("W", 1e9)),
         ("get_dealerDesk", ("W", 1e9)), ("get_dividend", ())]


@pytest.fixture
def addresses(monkeypatch):
    """The addresses now held, put back after the test; the warning not yet given."""
    for holder in [config] + MODULES:
        monkeypatch.setattr(holder, "base_url", holder.base_url)
    monkeypatch.setattr(config, "_warned", False)
    return lambda: [holder.base_url for holder in [config] + MODULES]


def test_every_later_call_goes_to_the_new_address(addresses):
    # pytest turns any warning into an error: a loopback address gives none.
    with sample_service.SampleService(prefix="/v1") as service:
        Client().login(sample_service.DEMO_TOKEN)
        set_base_url(service.url + "/")
        assert addresses() == [service.url] * 6
        for module, (name, rest) in zip(MODULES, CALLS):
            assert len(getattr(module, name)("HPX", "2024-01-01", "2024-12-31", *rest))
        assert service.requests_served == len(MODULES)  # all under /v1: the prefix is kept


def test_modules_imported_later_take_it_and_pandas_is_not_needed():
    found = in_child("""
        import json, sys
        from quorvane.process_client import set_base_url
        from quorvane.config import set_base_url as same
        set_base_url("http://127.0.0.1:1/later/")
        loaded = [name for name in ("pandas", "requests") if name in sys.modules]
        import quorvane.config.config as config
        from quorvane.process_stock import dividend, priceBars
        print(json.dumps([same is set_base_url, loaded, config.base_url, priceBars.base_url,
                          dividend.base_url]))
        """)
    assert found == [True, [], *["http://127.0.0.1:1/later"] * 3]


@pytest.mark.parametrize("url, stored", [
    ("http://127.0.0.1:8000/", "http://127.0.0.1:8000"),
    ("https://data.example.com/v1//", "https://data.example.com/v1"),
    ("HTTPS://Data.Example.com:8443", "HTTPS://Data.Example.com:8443"),
    ("http://localhost/", "http://localhost"),
    ("http://127.8.9.10", "http://127.8.9.10"),
    ("http://[::1]:8080/p", "http://[::1]:8080/p"),
    ("http://[::ffff:127.0.0.1]:8080", "http://[::ffff:127.0.0.1]:8080"),
    ("http://user:secret@127.0.0.1:9/", "http://user:secret@127.0.0.1:9"),
])
def test_good_addresses_are_kept_without_the_trailing_slash(addresses, url, stored):
    set_base_url(url)  # https or this machine: no warning (it would be an error here)
    assert addresses() == [stored] * 6


@pytest.mark.parametrize("url, reason", [
    ("", "it is empty"),
    ("127.0.0.1:8000", "no scheme"),
    ("localhost:8000", "no scheme"),
    ("ftp://data.example.com", "the scheme must be http or https, not 'ftp'"),
    ("http://", "no host"),
    ("https:///v1", "no host"),
    ("http://:8000", "no host"),
    ("http://127.0.0.1:8000/?key=1", "query or fragment"),
    ("http://example.org#top", "query or fragment"),  # refused before any warning
    ("http://127.0.0.1:0", "port 0"),
    ("http://127.0.0.1:99999", "host or port cannot be read"),
    ("http://127.0.0.1:80a", "host or port cannot be read"),
    ("http://[::1", "host or port cannot be read"),
    (" http://127.0.0.1", "blanks or control characters"),
    ("http://127.0.0.1:8000\n", "blanks or control characters"),
    ("http://exa mple.org", "blanks or control characters"),
    ("http://127.0.0.1\x00:8000", "blanks or control characters"),
    ("http://exa\x7fmple.org", "blanks or control characters"),
])
def test_bad_addresses_change_nothing(addresses, url, reason):
    before = addresses()
    with pytest.raises(ValueError) as excinfo:
        set_base_url(url)
    assert str(excinfo.value).startswith(f"not a service address: {url!r}: ")
    assert reason in str(excinfo.value)
    assert addresses() == before


@pytest.mark.parametrize("url", [None, b"http://127.0.0.1", 8000])
def test_an_address_must_be_a_str(addresses, url):
    before = addresses()
    with pytest.raises(TypeError, match="must be a str"):
        set_base_url(url)
    assert addresses() == before


# Warnings are recorded in a new process: "once" is per process.
RECORD = """
    import json, os, sys, threading, warnings
    seen, texts = [], []
    warnings.simplefilter("always")  # the filters would show it every time: we do not
    warnings.showwarning = lambda message, category, filename, *rest: (texts.append(
        str(message)), seen.append(
        [category.__name__, os.path.basename(filename), str(message).split("'")[1]]))
    import quorvane.config.config as config
    from quorvane.config import set_base_url
    def outcome(url):
        try:
            set_base_url(url)
        except UserWarning:
            return "raised"
        return config.base_url
"""


@pytest.mark.parametrize("environment, code, expected", [
    # Neither https nor this machine (in any spelling) warns; the first remote
    # plain http does, at the caller's line, without the password, and nothing
    # after it does.
    (None, """
        for url in ["http://127.0.0.1:8000", "http://127.9.9.9", "http://localhost",
                    "http://[::1]:8000", "http://[::ffff:127.0.0.1]", "https://example.org",
                    "http://user:secret@example.org", "http://example.org",
                    "http://other.example"]:
            set_base_url(url)
        result = [config.base_url, any("secret" in text for text in texts)]
     """, [[["UserWarning", "<string>", "example.org"]], ["http://other.example", False]]),
    # The variable's address counts as the one warning.
    ("http://example.org/", """
        result = [config.base_url, outcome("http://other.example")]
     """, [[["UserWarning", "config.py", "example.org"]],
           ["http://example.org", "http://other.example"]]),
    ("http://127.0.0.1:8000", """
        result = [config.base_url, outcome("http://other.example")]
     """, [[["UserWarning", "<string>", "other.example"]],
           ["http://127.0.0.1:8000", "http://other.example"]]),
    # The variable is taken as it always was, even what set_base_url refuses.
    ("localhost:8000/", "result = config.base_url", [[], "localhost:8000"]),
    # A warning made an error is raised, changes nothing and does not count.
    (None, """
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            result = [outcome("http://example.org"), outcome("http://example.org")]
        result += [config.base_url, outcome("http://example.org")]
     """, [[["UserWarning", "<string>", "example.org"]],
           ["raised", "raised", config.DEFAULT_BASE_URL, "http://example.org"]]),
    # Eight threads at once: one warning, and every module ends with the address
    # that config holds.
    (None, """
        sys.setswitchinterval(1e-6)
        from quorvane.process_stock import priceBars, dividend
        start = threading.Barrier(8)
        def go(i):
            start.wait()
            set_base_url(f"http://host{i}.example")
        threads = [threading.Thread(target=go, args=(i,)) for i in range(8)]
        for thread in threads: thread.start()
        for thread in threads: thread.join()
        result = [len({config.base_url, priceBars.base_url, dividend.base_url}),
                  config.base_url.startswith("http://host")]
        seen = [entry[:2] for entry in seen]
     """, [[["UserWarning", "<string>"]], [1, True]]),
], ids=["set", "env-remote", "env-loopback", "env-unchecked", "error-filter", "threads"])
def test_plain_http_warns_once_per_process(environment, code, expected):
    setting = f"os.environ['QUORVANE_BASE_URL'] = {environment!r}" if environment else \
        "os.environ.pop('QUORVANE_BASE_URL', None)"
    script = "import os\n" + setting + textwrap.dedent(RECORD) + textwrap.dedent(code) + \
        "\nprint(json.dumps([seen, result]))\n"
    assert in_child(script) == expected
