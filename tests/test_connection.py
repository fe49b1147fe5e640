"""Connection and use_connection: time limits, retries and reused connections
for the data functions, over real servers on 127.0.0.1."""

import contextlib
import copy
import itertools
import math
import os
import pickle
import re
import signal
import socket
import sqlite3
import sys
import threading
import time
import warnings

import pandas as pd
import pytest
import requests
import urllib3.util.connection
from werkzeug import Response

import quorvane.process_stock.priceBars as pb
from conftest import (BAR, PATH, bars, bound, closed_connection, eventually, in_child, locked,
                      sample_script)
from quorvane.process_client import Client, Connection, restore_requests, use_connection
from quorvane.process_client.connection import StoreUnavailable


def answer_with(service, status, body="busy", once=False, **headers):
    expect = service.server.expect_oneshot_request if once else service.server.expect_request
    expect(PATH).respond_with_response(Response(body, status=status, headers=headers))


# ---- time limits and errors ----------------------------------------------------

@pytest.fixture
def stalling(monkeypatch):
    """A server that accepts connections and never answers; yields the list
    of connections accepted (one per try)."""
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:  # shut down
                return
    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    monkeypatch.setattr(pb, "base_url", "http://127.0.0.1:%d" % listener.getsockname()[1])
    yield held
    listener.shutdown(socket.SHUT_RDWR)
    thread.join(5)
    for sock in held + [listener]:
        sock.close()


@pytest.mark.parametrize("retries", [0, 2])
def test_stalled_server_ends_in_read_timeout(stalling, retries):
    read = 0.4
    use_connection(Connection(timeout=(2, read), retries=retries, backoff=0.05))
    start = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout) as excinfo:
        bars()
    elapsed = time.monotonic() - start
    # Without our adapter, the last try's time-out would come out of requests
    # as a ConnectionError once retries are counted.
    assert type(excinfo.value) is requests.exceptions.ReadTimeout
    assert len(stalling) == retries + 1
    waits = 0.05 * 2 * (retries > 1)  # urllib3: no wait before the first retry
    assert (retries + 1) * read <= elapsed < (retries + 1) * read + waits + 1.0


@pytest.mark.parametrize("backlog_full", [False, True])
def test_connect_failures_stay_requests_own(monkeypatch, backlog_full):
    # No listener: refused. A listener that never accepts, with its backlog
    # full: the kernel drops further attempts, which then time out.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    monkeypatch.setattr(pb, "base_url", "http://127.0.0.1:%d" % listener.getsockname()[1])
    fillers = [socket.socket() for _ in range(8 * backlog_full)]
    for filler in fillers:
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
    if backlog_full:
        time.sleep(0.2)
    else:
        listener.close()
    use_connection(Connection(timeout=(0.3, 5), retries=1, backoff=0.01))
    start = time.monotonic()
    try:
        with pytest.raises(requests.exceptions.ConnectionError) as excinfo:
            bars()
    finally:
        for sock in fillers + [listener]:
            sock.close()
    # Linux drops a connection beyond a full backlog, which then times out,
    # unless tcp_abort_on_overflow tells it to refuse the connection.
    with open("/proc/sys/net/ipv4/tcp_abort_on_overflow") as setting:
        refuses = setting.read().strip() != "0"
    assert type(excinfo.value) is (requests.exceptions.ConnectTimeout
                                   if backlog_full and not refuses
                                   else requests.exceptions.ConnectionError)
    assert time.monotonic() - start < 2 * 0.3 + 1.0


@pytest.mark.parametrize("own, per_call", [(0.3, 1.2), (5, 0.3)])
def test_a_per_call_time_limit_wins(stalling, own, per_call):
    connection = Connection(timeout=own, retries=0)
    start = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout):
        connection.get(pb.base_url + PATH, timeout=per_call)
    assert per_call <= time.monotonic() - start < per_call + 1.0


@pytest.fixture
def dropping():
    """A server that accepts each connection and closes it unanswered; yields
    (its URL, the number of connections accepted so far)."""
    listener = socket.create_server(("127.0.0.1", 0))
    accepted = []

    def serve():
        while True:
            try:
                sock = listener.accept()[0]
            except OSError:  # shut down
                return
            sock.recv(65536)  # the request, so that closing sends no reset
            accepted.append(sock)
            sock.close()
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % listener.getsockname()[1], lambda: len(accepted)
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()
    thread.join(5)


@pytest.mark.parametrize("retries", [0, 2])
@pytest.mark.parametrize("failure", ["refused", "dropped"])
def test_every_try_connects_again(monkeypatch, dropping, failure, retries):
    """A refused connection and one closed before the answer are each tried
    `retries` more times, each on a connection of its own."""
    attempts = []
    real = urllib3.util.connection.create_connection

    def counting(*args, **kwargs):
        attempts.append(args[0])
        return real(*args, **kwargs)
    monkeypatch.setattr(urllib3.util.connection, "create_connection", counting)
    url, accepted = dropping
    if failure == "refused":
        with socket.create_server(("127.0.0.1", 0)) as closed:
            url = "http://127.0.0.1:%d" % closed.getsockname()[1]
    connection = Connection(timeout=5, retries=retries, backoff=0.01)
    with pytest.raises(requests.exceptions.ConnectionError):
        connection.get(url + PATH)
    assert len(attempts) == retries + 1
    assert accepted() == (retries + 1 if failure == "dropped" else 0)


# ---- retries ---------------------------------------------------------------------

@pytest.mark.parametrize("status, headers, tries", [
    (503, {}, 3), (429, {}, 3), (502, {}, 3), (504, {}, 3), (500, {}, 1), (404, {}, 1),
    (413, {"Retry-After": "1"}, 1),  # Retry-After alone does not make a status retried
])
def test_lasting_error_status(service, status, headers, tries):
    """The last answer comes back unchanged and ends in the function's own
    ValueError."""
    service.point(pb)
    answer_with(service, status, "service busy", **headers)
    use_connection(Connection(timeout=5, retries=2, backoff=0.01))
    with pytest.raises(ValueError) as excinfo:
        bars()
    assert str(excinfo.value) == f"Có lỗi xảy ra\nChi tiết: \nstatus:{status}\ncontent: service busy"
    assert len(service.requests) == tries


@pytest.mark.parametrize("busy, headers, max_wait, least, most", [
    (2, {}, 60, 0.0, 0.8),                       # 503, 503, then the table
    (1, {"Retry-After": "1"}, 60, 1.0, 1.8),     # honoured
    (1, {"Retry-After": "3600"}, 0.3, 0.3, 1.1),  # capped by max_wait
    # Unreadable, to urllib3 or to the date and number parsers: as if absent.
    (1, {"Retry-After": "soon"}, 60, 0.0, 0.8),
    (1, {"Retry-After": "Fri, 31 Dec 99999 23:59:59 GMT"}, 60, 0.0, 0.8),
    (1, {"Retry-After": "9" * 5000}, 60, 0.0, 0.8),
])
def test_busy_then_the_table(service, busy, headers, max_wait, least, most):
    service.point(pb)
    for _ in range(busy):
        answer_with(service, 503, once=True, **headers)
    service.answer(PATH, [BAR])
    use_connection(Connection(timeout=5, retries=2, backoff=0.01, max_wait=max_wait))
    start = time.monotonic()
    table = bars()
    assert least <= time.monotonic() - start < most
    assert len(service.requests) == busy + 1
    assert len({str(request.url) for request in service.requests}) == 1  # the same request
    assert table.loc["2024-01-02", "Close"] == 1.75 and len(table) == 1


@pytest.mark.parametrize("backoff, max_wait, waits", [
    (0.2, 60, [0, 0.4, 0.8]),  # backoff * 2 ** (n - 1) before retry n, the first at once
    (1, 0.3, [0, 0.3]),        # capped by max_wait
])
def test_waits_between_tries(service, backoff, max_wait, waits):
    arrived = []

    def busy(request):
        arrived.append(time.monotonic())
        return Response("busy", status=503)
    service.server.expect_request(PATH).respond_with_handler(busy)
    connection = Connection(timeout=5, retries=len(waits), backoff=backoff, max_wait=max_wait)
    assert connection.get(service.url + PATH).status_code == 503
    gaps = [later - earlier for earlier, later in zip(arrived, arrived[1:])]
    assert len(gaps) == len(waits)
    for gap, wait in zip(gaps, waits):
        assert wait <= gap < wait + 0.6, gaps


def test_calls_carry_no_cookies_from_earlier_calls(service):
    # As with plain requests.get.
    service.point(pb)
    answer_with(service, 200, '[{"DateTime": "2024-01-02", "Close": 1}]', once=True,
                **{"Set-Cookie": "s=1; Path=/"})
    service.answer(PATH, [BAR])
    use_connection(Connection(timeout=5))
    bars()
    bars()
    assert [request.headers.get("Cookie") for request in service.requests] == [None, None]


@pytest.mark.threads
def test_a_cookie_set_in_one_thread_is_never_sent_from_another(service):
    """One thread's call is held after a redirect that set a cookie, while
    another thread calls through the same connection."""
    service.server.expect_request("/first").respond_with_response(Response(
        status=302, headers={"Location": "/second", "Set-Cookie": "s=1; Path=/"}))
    service.answer("/second", [])
    service.answer("/other", [])
    connection = Connection(timeout=5)
    held, go_on = threading.Event(), threading.Event()

    def hold(response, **kwargs):
        if response.url.endswith("/second"):
            held.set()
            go_on.wait(10)

    first = threading.Thread(target=connection.get, args=(service.url + "/first",),
                             kwargs={"hooks": {"response": hold}})
    first.start()
    try:
        assert held.wait(10)
        connection.get(service.url + "/other")
    finally:
        go_on.set()
        first.join(10)
    assert [(request.path, request.headers.get("Cookie")) for request in service.requests] == [
        ("/first", None), ("/second", "s=1"), ("/other", None)]


NAN = math.nan


# Each call, its exception and a part of its text; the call as written is its id.
@pytest.mark.parametrize("call, error, text", [
    pytest.param(lambda: Connection(retries=-1), ValueError, "retries must be at least 0, not -1",
                 id="Connection(retries=-1)"),
    pytest.param(lambda: Connection(retries=2.0), TypeError, "retries must be an int, not float",
                 id="Connection(retries=2.0)"),
    pytest.param(lambda: Connection(retries=True), TypeError, "retries must be an int, not bool",
                 id="Connection(retries=True)"),
    pytest.param(lambda: Connection(pool_size=0), ValueError,
                 "pool_size must be at least 1, not 0", id="Connection(pool_size=0)"),
    pytest.param(lambda: Connection(timeout=NAN), ValueError,
                 "timeout (or None for no limit) must be a finite number of seconds above 0, not nan",
                 id="Connection(timeout=NAN)"),
    pytest.param(lambda: Connection(timeout=(NAN, 5)), ValueError, "the connect time limit",
                 id="Connection(timeout=(NAN, 5))"),
    pytest.param(lambda: Connection(timeout=(5, NAN)), ValueError, "the read time limit",
                 id="Connection(timeout=(5, NAN))"),
    pytest.param(lambda: Connection(timeout=0), ValueError, "above 0, not 0",
                 id="Connection(timeout=0)"),
    pytest.param(lambda: Connection(timeout=math.inf), ValueError, "finite number",
                 id="Connection(timeout=math.inf)"),
    pytest.param(lambda: Connection(timeout=(1, 2, 3)), ValueError, "not a tuple of 3",
                 id="Connection(timeout=(1, 2, 3))"),
    pytest.param(lambda: Connection(timeout="5"), TypeError,
                 "timeout (or None for no limit) must be a number of seconds, not str",
                 id='Connection(timeout="5")'),
    pytest.param(lambda: Connection(max_wait=NAN), ValueError, "max_wait must be a finite number",
                 id="Connection(max_wait=NAN)"),
    pytest.param(lambda: Connection(max_wait=0), ValueError, "max_wait must be a finite number",
                 id="Connection(max_wait=0)"),
    pytest.param(lambda: Connection(backoff=NAN), ValueError,
                 "backoff must be 0 seconds or more, not nan", id="Connection(backoff=NAN)"),
    pytest.param(lambda: Connection(backoff=-0.5), ValueError, "backoff must be 0 seconds or more",
                 id="Connection(backoff=-0.5)"),
    pytest.param(lambda: Connection(backoff=None), TypeError,
                 "backoff must be a number of seconds", id="Connection(backoff=None)"),
    pytest.param(lambda: Connection(rate_limit=60), TypeError,
                 "rate_limit must be (calls, per_seconds)", id="Connection(rate_limit=60)"),
    pytest.param(lambda: Connection(rate_limit=(60, 60, 1)), TypeError,
                 "rate_limit must be (calls, per_seconds)",
                 id="Connection(rate_limit=(60, 60, 1))"),
    pytest.param(lambda: Connection(rate_limit=(0, 60)), ValueError,
                 "rate_limit's calls must be at least 1, not 0",
                 id="Connection(rate_limit=(0, 60))"),
    pytest.param(lambda: Connection(rate_limit=(2.5, 60)), TypeError,
                 "rate_limit's calls must be an int, not float",
                 id="Connection(rate_limit=(2.5, 60))"),
    pytest.param(lambda: Connection(rate_limit=(60, 0)), ValueError,
                 "rate_limit's per_seconds must be finite and above 0, not 0",
                 id="Connection(rate_limit=(60, 0))"),
    pytest.param(lambda: Connection(rate_limit=(60, NAN)), ValueError,
                 "per_seconds must be finite", id="Connection(rate_limit=(60, NAN))"),
    pytest.param(lambda: Connection(rate_limit=(60, "60")), TypeError,
                 "per_seconds must be a number, not str", id='Connection(rate_limit=(60, "60"))'),
    pytest.param(lambda: Connection(cache=1), TypeError,
                 "cache must be True, a path, a redis:// URL or None, not int",
                 id="Connection(cache=1)"),
    pytest.param(lambda: Connection(cache=" "), ValueError,
                 "a redis:// URL or None, not an empty str", id='Connection(cache=" ")'),
    pytest.param(lambda: Connection(cache="https://x/y"), ValueError,
                 "cache must be a path or a redis:// URL, not a https:// URL",
                 id='Connection(cache="https://x/y")'),
    pytest.param(lambda: Connection(rate_limit_store="l"), ValueError,
                 "rate_limit_store needs a rate_limit=(calls, per_seconds)",
                 id='Connection(rate_limit_store="l")'),
    pytest.param(lambda: Connection(rate_limit=(1, 1), rate_limit_store=1), TypeError,
                 "a redis:// URL, not int", id="Connection(rate_limit=(1, 1), rate_limit_store=1)"),
    pytest.param(lambda: Connection(rate_limit=(1, 1), rate_limit_store=""), ValueError,
                 "a redis:// URL, not an empty str",
                 id='Connection(rate_limit=(1, 1), rate_limit_store="")'),
    pytest.param(lambda: Connection(rate_limit=(1, 1), rate_limit_store="http://127.0.0.1/0"),
                 ValueError,
                 "rate_limit_store must be a path or a redis:// URL, not a http:// URL",
                 id='Connection(rate_limit=(1, 1), rate_limit_store="http://127.0.0.1/0")'),
    pytest.param(lambda: Connection(cache_expiry=-1), ValueError,
                 "cache_expiry must be finite and 0 or more", id="Connection(cache_expiry=-1)"),
    pytest.param(lambda: Connection(cache_expiry=None), TypeError,
                 "cache_expiry must be a number of seconds", id="Connection(cache_expiry=None)"),
    pytest.param(lambda: Connection(cache_expiry=1e12), ValueError,
                 "cache_expiry must be at most 1,000,000,000 seconds (about 31 years), not 1000000000000.0",
                 id="Connection(cache_expiry=1e12)"),
    pytest.param(lambda: Connection(cache_expiry=sys.maxsize), ValueError,
                 "cache_expiry must be at most", id="Connection(cache_expiry=sys.maxsize)"),
    pytest.param(lambda: Connection(max_wait=1e10), ValueError,
                 "max_wait must be at most 1,000,000,000 seconds", id="Connection(max_wait=1e10)"),
    pytest.param(lambda: Connection(timeout=(5, 1e10)), ValueError,
                 "the read time limit (or None for no limit) must be at most",
                 id="Connection(timeout=(5, 1e10))"),
    pytest.param(lambda: Connection(backoff=math.inf), ValueError, "backoff must be at most",
                 id="Connection(backoff=math.inf)"),
    pytest.param(lambda: Connection(rate_limit=(60, 1e10)), ValueError,
                 "rate_limit's per_seconds must be at most",
                 id="Connection(rate_limit=(60, 1e10))"),
    pytest.param(lambda: use_connection(Connection(), timeout=1), TypeError,
                 "give a connection or the options for a new one, not both",
                 id="use_connection(Connection(), timeout=1)"),
    pytest.param(lambda: use_connection(timeout=NAN), ValueError, "finite number",
                 id="use_connection(timeout=NAN)"),
    pytest.param(lambda: use_connection(object()), TypeError, "a connection needs a get method",
                 id="use_connection(object())"),
    pytest.param(lambda: use_connection(closed_connection()), ValueError,
                 "this Connection is closed", id="use_connection(closed_connection())"),
])
def test_invalid_arguments(call, error, text):
    with pytest.raises(error) as excinfo:
        call()
    assert text in str(excinfo.value)
    assert bound() == {requests}  # nothing was put in place


def test_without_requests_cache_the_error_says_what_to_install(tmp_path):
    # Here, not in test_cache.py: it runs whether requests-cache is installed or not.
    got = in_child(f"""
        import json, sys
        sys.modules["requests_cache"] = None  # as if not installed
        from quorvane.process_client import *  # CacheInfo, which needs it, is not in __all__
        Connection()  # no cache: nothing needed
        try:
            Connection(cache={str(tmp_path / "c.sqlite")!r})
        except ImportError as error:
            print(json.dumps([type(error).__name__, str(error)]))
    """)
    assert got == ["ImportError",
                   "cache= needs requests-cache and platformdirs: pip install requests-cache "
                   "platformdirs (or quorvane's extra: pip install 'quorvane[cache]', "
                   "'/path/to/quorvane-*.whl[cache]', or '.[cache]' in a clone)"]


@pytest.fixture
def silent():
    """A listening socket that accepts connections and never answers: its port."""
    listener = socket.create_server(("127.0.0.1", 0))
    yield listener.getsockname()[1]
    listener.close()


@pytest.mark.parametrize("options, text", [  # port 1: nothing listens there
    ({"rate_limit_store": "redis://127.0.0.1:1/0"},
     "the rate limit's store redis://127.0.0.1:1/0 cannot be used: Error 111 connecting to 127.0.0.1:1"),
    ({"rate_limit_store": "redis://127.0.0.1:{silent}/0"},
     "the rate limit's store redis://127.0.0.1:{silent}/0 cannot be used: Timeout"),
    ({"cache": "redis://127.0.0.1:{silent}/0"}, "the cache redis://127.0.0.1:{silent}/0 cannot be used: Timeout"),
    ({"rate_limit_store": "redis://:hunter2@127.0.0.1:1/0"},
     "the rate limit's store redis://:***@127.0.0.1:1/0 cannot be used: "),
    ({"rate_limit_store": "{file}/limits.sqlite"}, "the rate limit's store '{file}/limits.sqlite' cannot be used: "),
    ({"cache": "redis://127.0.0.1:1/0"}, "the cache redis://127.0.0.1:1/0 cannot be used: Error 111 connecting"),
    ({"cache": "{file}/c.sqlite"}, "the cache file '{file}/c.sqlite' cannot be used: "),
])
def test_a_store_that_cannot_be_used_is_named(sample, tmp_path, monkeypatch, silent, options,
                                              text):
    """Redis not running, or not answering, a file whose folder cannot be
    made: the call fails within Redis's time limit (given once, whatever
    redis-py would try again), sends nothing, and says which store (never
    a password)."""
    if "cache" in options:
        pytest.importorskip("requests_cache", reason="the cache needs requests-cache")
    if "redis:" in str(options):
        pytest.importorskip("redis", reason="needs the Redis client: pip install redis")
    monkeypatch.setattr("quorvane.process_client.stores.REDIS_SECONDS", 1.0)
    (tmp_path / "a-file").write_text("")
    places = {"file": tmp_path / "a-file", "silent": silent}
    start = time.monotonic()
    with use_connection(rate_limit=(5, 1), **{name: value.format(**places)
                                              for name, value in options.items()}):
        with pytest.raises(StoreUnavailable) as excinfo:
            bars()
    assert time.monotonic() - start < 1.9
    assert str(excinfo.value).startswith(text.format(**places))
    assert "hunter2" not in str(excinfo.value) and sample.requests_served == 0


@pytest.mark.parametrize("url, shown", [
    ("redis://:s3cret@127.0.0.1:1/0", "redis://:***@127.0.0.1:1/0"),
    ("redis://me:s3cret@127.0.0.1:1/0", "redis://me:***@127.0.0.1:1/0"),
    ("redis://s3cret@127.0.0.1:1/0", "redis://***@127.0.0.1:1/0"),
    ("redis://127.0.0.1:1/0?password=s3cret", "redis://127.0.0.1:1/0?password=***"),
    ("redis://127.0.0.1:1/0?username=me&password=s3cret&db=0",
     "redis://127.0.0.1:1/0?username=me&password=***&db=0"),
    # redis-py takes it for a keyword it does not know: TypeError, at the call.
    ("redis://127.0.0.1:1/0?PassWord=s3cret", "redis://127.0.0.1:1/0?PassWord=***"),
    ("redis://127.0.0.1:1/0?pass%77ord=s3cret", "redis://127.0.0.1:1/0?pass%77ord=***"),
    ("rediss://me:s3cret@127.0.0.1:1/0?password=s3cret",
     "rediss://me:***@127.0.0.1:1/0?password=***"),
    ("unix://:s3cret@/nowhere/redis.sock?db=0&password=s3cret",
     "unix://:***@/nowhere/redis.sock?db=0&password=***"),
])
def test_a_redis_password_is_never_shown(sample, url, shown):
    """In any form redis-py reads one, in the repr and in the error; a
    pickled copy still carries it, for its worker to connect with."""
    pytest.importorskip("requests_cache", reason="the cache needs requests-cache")
    pytest.importorskip("redis", reason="needs the Redis client: pip install redis")
    for options in ({"cache": url}, {"rate_limit": (5, 1), "rate_limit_store": url}):
        connection = Connection(**options)
        with use_connection(connection), pytest.raises(
                TypeError if "PassWord" in url else StoreUnavailable) as excinfo:
            bars()
        texts = [repr(connection)] + [str(excinfo.value)] * (excinfo.type is StoreUnavailable)
        assert all(shown in text for text in texts)
        assert "s3cret" not in repr(connection) + str(excinfo.value)
        assert pickle.loads(pickle.dumps(connection)).__getstate__() == connection.__getstate__()
        assert url in connection.__getstate__().values()
    assert sample.requests_served == 0


def interrupt_in(seconds, error=KeyboardInterrupt):
    """Raises ``error`` in the main thread ``seconds`` from now, as Ctrl-C
    or a program's own SIGALRM handler does."""
    def alarm(signum, frame):
        raise error
    signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)


# The store whose file another process holds locked, how the wait ends, how
# long the call may take at most, and the requests that reached the service.
@pytest.mark.parametrize("store, ending, most, served", [
    pytest.param("limit", "max_wait=1", 1.5, 1, id="limit file: max_wait"),
    pytest.param("limit", "Ctrl-C", 0.8, 1, id="limit file: Ctrl-C"),
    pytest.param("limit", "let go in time", 3.0, 2, id="limit file: let go within max_wait"),
    pytest.param("cache", "Ctrl-C", 0.8, 2, id="cache file: Ctrl-C"),
    pytest.param("cache", "time limit", 1.5, 3, id="cache file: its time limit"),
])
def test_a_file_locked_by_another_process(sample, tmp_path, monkeypatch, store, ending, most,
                                          served):
    """The lock is waited for in slices, so that Ctrl-C ends the wait at
    once; taking a slot waits for it within max_wait (then the store and
    its lock are named), and a slot taken after it is timed from then; an
    answer that cannot be stored still gives its table, with a warning."""
    if store == "cache":
        pytest.importorskip("requests_cache", reason="the cache needs requests-cache")
        monkeypatch.setattr("quorvane.process_client.sqlite_file.LOCK_SECONDS", 1.0)
        options, path = {"cache": tmp_path / "c.sqlite"}, tmp_path / "c.sqlite"
    else:
        path = tmp_path / "limits.sqlite"
        options = {"rate_limit": (5, 1), "rate_limit_store": path, "timeout": (2, 3),
                   "max_wait": 1 if ending == "max_wait=1" else 60}
    before = signal.getsignal(signal.SIGALRM)
    with use_connection(**options) as connection, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bars("HPX")  # the file and its tables made
        with locked(path, 1.0 if ending == "let go in time" else 60.0) as let_go:
            start = time.monotonic()
            try:
                if ending == "Ctrl-C":
                    interrupt_in(0.3)
                    with pytest.raises(KeyboardInterrupt):
                        bars("QVA")
                elif ending == "max_wait=1":
                    with pytest.raises(StoreUnavailable) as excinfo:
                        bars("QVA")
                    assert re.fullmatch(
                        f"the rate limit's store {re.escape(repr(str(path)))} cannot be used: "
                        r"another process held the file's lock for 1\.[0-9] s", str(excinfo.value))
                elif ending == "let go in time":
                    def read_under_way():
                        assert eventually(lambda: sample.requests_served == 2)
                        with contextlib.closing(sqlite3.connect(str(path))) as database:
                            releases.append(database.execute(
                                "SELECT release FROM quorvane_rate_limit WHERE NOT ended").fetchall())
                    sample.delay = 1.0
                    under_way, releases = threading.Thread(target=read_under_way), []
                    under_way.start()
                    bars("QVA")
                    under_way.join(10)
                else:
                    table = bars("QVA")
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, before)
            elapsed = time.monotonic() - start
        if ending == "let go in time":  # taken once the lock was let go, and leased from then
            assert len(releases[0]) == 1 and releases[0][0][0] >= let_go[0] + 1 + 2 + 3 - 0.05
        if ending == "time limit":
            pd.testing.assert_frame_equal(table, bars("QVA"))  # sent again, and stored
            assert [str(w.message) for w in caught] == [
                f"the cache file {str(path)!r} is locked: another process held the file's "
                "lock for 1.0 s, so an answer was not stored (the call got its table; "
                "answers are stored again once the lock is let go)"]
            assert connection.cache_info().entries == 2
    assert elapsed < most and sample.requests_served == served


@pytest.mark.parametrize("how", ["fork", "pickle", "copy"])
@pytest.mark.parametrize("store", ["cache", "limit"])
def test_a_relative_path_names_one_file_after_a_chdir(sample, tmp_path, monkeypatch, store,
                                                      how):
    """Fixed where the Connection was made: a forked child, a pickled copy
    and a copy use that file, whatever the working directory is by then."""
    if store == "cache":
        pytest.importorskip("requests_cache", reason="the cache needs requests-cache")
    name = "answers.sqlite" if store == "cache" else "limits.sqlite"
    options = ({"cache": name} if store == "cache"
               else {"rate_limit": (5, 1), "rate_limit_store": name})
    made, later = tmp_path / "made", tmp_path / "later"
    made.mkdir()
    later.mkdir()
    monkeypatch.chdir(made)
    connection = Connection(**options)
    monkeypatch.chdir(later)
    if how == "fork":
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "This process .* is multi-threaded",
                                    DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            try:
                with use_connection(connection):
                    bars("HPX")
            finally:
                os._exit(0 if sys.exc_info()[0] is None else 1)
        assert os.waitpid(pid, 0)[1] == 0
    else:
        other = pickle.loads(pickle.dumps(connection)) if how == "pickle" else copy.copy(connection)
        with other, use_connection(other):
            bars("HPX")
    connection.close()
    assert (made / name).exists() and not (later / name).exists()
    assert sample.requests_served == 1


# ---- connection reuse, putting it in place and back ---------------------------------

def test_sequential_calls_share_one_tcp_connection(sample):
    with use_connection(timeout=(3, 10), retries=1) as connection:
        tables = [bars("HPX") for _ in range(20)]
    assert connection.closed
    assert (sample.requests_served, sample.connections_accepted) == (20, 1)
    for table in tables[1:]:
        pd.testing.assert_frame_equal(table, tables[0])


def test_restoring_gives_back_plain_requests(sample, monkeypatch):
    sent = []
    real_get = requests.get

    def counting_get(*args, **kwargs):
        sent.append((args, sorted(kwargs)))
        return real_get(*args, **kwargs)

    monkeypatch.setattr(requests, "get", counting_get)
    binding = use_connection(timeout=1, retries=5)
    bars("HPX")
    assert bound() == {binding.connection}
    restore_requests()
    assert bound() == {requests} and binding.connection.closed
    before = sample.connections_accepted
    for _ in range(3):
        bars("HPX")
    assert sent == [((), ["headers", "params", "url"])] * 3  # no time limit
    assert sample.connections_accepted - before == 3  # a new connection each


def test_bindings_nest_and_close_only_what_they_made(sample):
    outer = Connection()
    with use_connection(outer) as got:
        assert got is outer
        inner = use_connection(timeout=2)
        assert bound() == {inner.connection}
        inner.restore()
        inner.restore()  # a second restore does nothing
        assert bound() == {outer} and inner.connection.closed
        bars("HPX")
        made_here = use_connection(timeout=2).connection
        restore_requests()
        assert made_here.closed and not outer.closed
    assert bound() == {requests} and not outer.closed  # given: the caller closes it
    outer.close()
    with pytest.raises(RuntimeError, match="closed"):
        outer.get(sample.url)


@pytest.mark.parametrize("order", list(itertools.permutations(range(3))))
def test_bindings_compose_in_any_order(sample, order):
    """Three bindings, restored in every order: the modules always send
    through the newest one left, and what each made closes with it."""
    given = Connection(timeout=3)
    bindings = [use_connection(timeout=1), use_connection(given), use_connection(timeout=2)]
    made = {0, 2}
    left = list(range(3))
    for i in order:
        bindings[i].restore()
        left.remove(i)
        assert bound() == {bindings[left[-1]].connection if left else requests}
        assert [bindings[j].connection.closed for j in sorted(made)] == [
            j not in left for j in sorted(made)]
        bars("HPX")
    assert not given.closed  # the caller's to close
    given.close()


@pytest.mark.threads
def test_overlapping_blocks_in_two_threads(sample):
    """Thread 1 enters, thread 2 enters, thread 1 leaves, thread 2 leaves."""
    entered, left, seen = threading.Event(), threading.Event(), []
    second = []

    def one():
        with use_connection(timeout=1):
            entered.set()
            eventually(lambda: second)
        left.set()

    def two():
        entered.wait(10)
        with use_connection(timeout=2) as connection:
            second.append(connection)
            left.wait(10)
            seen.append(bound() == {connection} and not connection.closed)
            bars("HPX")
            seen.append("called")
    threads = [threading.Thread(target=one), threading.Thread(target=two)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert seen == [True, "called"]
    assert second[0].closed and bound() == {requests}


def test_a_connection_bound_twice_closes_with_the_last_binding(sample):
    made = use_connection(timeout=2)
    again = use_connection(made.connection)  # given: its maker still closes it
    made.restore()
    assert bound() == {made.connection} and not made.connection.closed
    bars("HPX")
    again.restore()
    assert bound() == {requests} and made.connection.closed


@pytest.mark.threads
@pytest.mark.parametrize("when", ["under way", "picked up before"])
def test_taking_a_connection_away_under_a_call(sample, when):
    """A call that has the block's connection finishes normally, and the
    connection closes after it."""
    binding = use_connection(timeout=5, retries=0)
    connection = binding.connection
    expected = bars("QVA")
    if when == "under way":
        sample.delay = 0.5
        served = sample.requests_served
        got = []
        call = threading.Thread(target=lambda: got.append(bars("QVA")))
        call.start()
        assert eventually(lambda: sample.requests_served > served)
        binding.restore()  # while the service holds the answer
        assert bound() == {requests}
        call.join(10)
    else:
        get = connection.get

        def late_get(*args, **kwargs):
            # The data function has read the module's binding; the block
            # ends before the call reaches the connection.
            binding.restore()
            return get(*args, **kwargs)
        connection.get = late_get
        got = [bars("QVA")]
    assert len(got) == 1
    pd.testing.assert_frame_equal(got[0], expected)
    assert connection.closed and bound() == {requests}
    assert eventually(lambda: sample.connections_open == 0)


def test_a_pool_too_small_only_logs(sample, caplog):
    """Two calls at once through pool_size=1 both succeed; the second
    connection is closed after use, which urllib3 logs."""
    sample.delay = 1.0
    got = []
    with use_connection(timeout=10, pool_size=1):
        first = threading.Thread(target=lambda: got.append(bars("HPX")))
        first.start()
        assert eventually(lambda: sample.requests_served == 1)
        got.append(bars("QVA"))
        first.join(10)
    assert len(got) == 2 and sample.connections_accepted == 2
    assert [record.name for record in caplog.records
            if record.getMessage().startswith("Connection pool is full")] == [
        "urllib3.connectionpool"]


@pytest.mark.threads
@pytest.mark.parametrize("options", [{}, {"cache": "c.sqlite"}, {"timeout": (5, 0.5)}],
                         ids=["table", "table from a cold cache", "read time-out"])
def test_identical_calls_at_once_share_one_request(sample, tmp_path, options):
    """Eight threads ask for the same table while the first asks: the
    service sees one request, and each thread gets a table (or an
    exception) of its own."""
    if "cache" in options:
        pytest.importorskip("requests_cache", reason="the cache needs requests-cache")
        options = {"cache": tmp_path / options["cache"]}
    expected, served = bars("HPX"), sample.requests_served + 1
    sample.delay = 1.0
    got, start = [None] * 8, threading.Barrier(8)

    def work(index):
        start.wait()
        try:
            got[index] = bars("HPX")
        except Exception as error:  # compared below
            got[index] = error
    with use_connection(**{"timeout": 10, "retries": 0, **options}):
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
    assert sample.requests_served == served and len({id(result) for result in got}) == 8
    for result in got:
        if "timeout" in options:
            assert isinstance(result, requests.exceptions.ReadTimeout)
        else:
            pd.testing.assert_frame_equal(result, expected)


class Deadline(Exception):
    """What a program's own SIGALRM handler raises."""


def headers():
    return Client()._get_headers()


def fetch(connection, timeout=None):
    """The priceBars answer for HPX through ``connection``: its status, as
    the data functions send the request, with a time limit of its own."""
    own = {} if timeout is None else {"timeout": timeout}
    return connection.get(pb.base_url + PATH, headers=headers(), params={
        "ticker": "HPX", "fromDate": "2024-01-01", "toDate": "2024-01-31"}, **own).status_code


# The leader's call, in the main thread, and what ends it (a signal handler's
# exception, raised 0.5 s in); then the joining call, made once the leader's
# request has arrived, and what it must get; the requests that reach the service.
@pytest.mark.threads
@pytest.mark.parametrize("leading, ended_by, joining, joined, served", [
    pytest.param(fetch, KeyboardInterrupt, fetch, 200, 2, id="the leader interrupted"),
    pytest.param(fetch, Deadline, fetch, 200, 2, id="the leader's signal handler raising"),
    pytest.param(lambda c: fetch(c, timeout=0.5), requests.exceptions.ReadTimeout,
                 lambda c: fetch(c, timeout=10), 200, 2, id="different timeouts"),
    pytest.param(fetch, None, lambda c: (Client().logout(), fetch(c))[1], 401, 2,
                 id="different headers: logged out meanwhile"),
    pytest.param(lambda c: fetch(c, timeout=1.5), requests.exceptions.ReadTimeout,
                 lambda c: fetch(c, timeout=1.5), requests.exceptions.ReadTimeout, 1,
                 id="a read time-out, shared"),
])
def test_a_joining_call_gets_only_the_requests_own_outcome(sample, leading, ended_by, joining,
                                                          joined, served):
    """An identical request under way is shared with its answer or its own
    failure; anything else that ends the first caller stays with it, and
    the joining call sends its own."""
    sample.delay = 2.0 if served == 1 else 1.0
    pb.base_url = sample.url
    got = []

    def join():
        assert eventually(lambda: sample.requests_served >= 1)
        try:
            got.append(joining(connection))
        except Exception as error:  # compared below
            got.append(type(error))

    def alarm(signum, frame):
        raise ended_by
    connection = Connection(timeout=10, retries=0)
    joiner = threading.Thread(target=join)
    before = signal.signal(signal.SIGALRM, alarm)
    try:
        joiner.start()
        if ended_by in (KeyboardInterrupt, Deadline):
            signal.setitimer(signal.ITIMER_REAL, 0.5)
        if ended_by is None:
            assert leading(connection) == 200
        else:
            with pytest.raises(ended_by):
                leading(connection)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
        joiner.join(20)
        connection.close()
    assert got == [joined] and sample.requests_served == served


# Children forked after calls through a bound Connection call at once,
# RUNS times; each checks its table and says how it went in its exit status.
FORKED = sample_script("""
import pandas as pd
RUNS, CHILDREN = 20, 3
use_connection(Connection(timeout=(3, 5), retries=0))
tickers = sorted(sample_service.TICKERS)
expected = {t: priceBars.get_priceBars(t, "2020-01-01", "2020-12-31", "D") for t in tickers}
statuses = []
for run in range(RUNS):
    go_read, go_write = os.pipe()
    children = []
    for i in range(CHILDREN):
        ticker = tickers[(run + i) % len(tickers)]
        pid = os.fork()
        if pid == 0:
            os.close(go_write)
            os.read(go_read, 1)  # all start at once
            try:
                got = priceBars.get_priceBars(ticker, "2020-01-01", "2020-12-31", "D")
                pd.testing.assert_frame_equal(got, expected[ticker])
                os._exit(0)
            except AssertionError:
                os._exit(1)  # another child's table
            except BaseException:
                os._exit(2)
        children.append(pid)
    os.close(go_read)
    os.close(go_write)
    statuses += [os.waitpid(pid, 0)[1] for pid in children]
accepted = service.connections_accepted
priceBars.get_priceBars(tickers[0], "2020-01-01", "2020-12-31", "D")  # the parent's own, still open
print(json.dumps({"statuses": statuses, "accepted": accepted,
                  "after": service.connections_accepted - accepted}))
""")


def test_forked_children_never_share_a_connection():
    report = in_child(FORKED)
    assert report["statuses"] == [0] * 60
    # The parent's one connection, and one for every child.
    assert (report["accepted"], report["after"]) == (1 + 60, 0)
