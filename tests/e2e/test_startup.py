"""The command line, the PORT rules, the start-up lines and the bind failure, on the real binary."""
import socket
import subprocess

import pytest
import requests

from conftest import RELAY_BIN, Picked, free_port, wait_until


def run_cli(args, env=None):
    return subprocess.run([RELAY_BIN] + args, capture_output=True, text=True, timeout=30, env=env or {"PATH": "/usr/bin:/bin"})


def test_version_prints_and_exits_zero():
    out = run_cli(["--version"])
    assert out.returncode == 0
    assert out.stdout == "Corvane 0.1.1\n"
    assert out.stderr == ""


@pytest.mark.parametrize("args", [["--version", "x"], ["--VERSION"], ["-V"], ["serve"]])
def test_other_arguments_print_usage_and_exit_two(args):
    out = run_cli(args)
    assert out.returncode == 2
    assert out.stdout == ""
    assert out.stderr.count("\n") == 1 and "usage" in out.stderr.lower()


def test_banner_listening_line_and_unknown_path(relay):
    banner = relay.wait_for_log(r"INFO velmora_relay: Corvane v0\.1\.1 starting\.\.\.$")[0]
    assert banner[:4].isdigit() and banner[26] == "Z"  # RFC 3339 UTC with microseconds
    relay.wait_for_log(rf" INFO velmora_relay::api: Velmora Relay listening on http://127\.0\.0\.1:{relay.port}$")
    assert requests.get(relay.url("/no/such/path"), timeout=5).status_code == 404


def test_default_filter_writes_no_info_lines(relay_factory):
    relay = relay_factory(env={"VELMORA_LOG": None})
    assert requests.get(relay.url("/nothing"), timeout=5).status_code == 404
    assert relay.find_log(r"INFO") == []


def test_colour_unless_no_color(relay_factory):
    relay = relay_factory(env={"NO_COLOR": ""})
    line = relay.wait_for_log(r"Corvane v0\.1\.1 starting")[0]
    assert "\x1b[" in line


@pytest.mark.parametrize("value,serves", [("+{}", True), ("0{}", True), ("-1", False), ("65536", False),
                                          ("{}x", False), (" {}", False), ("", False)])
def test_port_variable(relay_factory, value, serves):
    if serves:
        relay = relay_factory(env={"PORT": Picked(value)})
        relay.wait_for_log(f"listening on http://127\\.0\\.0\\.1:{relay.port}$")
        return
    relay = relay_factory(env={"PORT": value.format(free_port())}, ready=False)
    # The default port: served, or already taken by a relay the user runs beside the tests.
    wait_until(lambda: relay.find_log(r"listening on http://127\.0\.0\.1:3000$")
               or any("error binding to 127.0.0.1:3000: " in l for l in relay.stderr_lines))


def test_port_zero_lets_the_system_choose_and_names_the_port(relay_factory):
    relay = relay_factory(env={"PORT": "0"})
    assert relay.port not in (None, 0)
    relay.wait_for_log(rf"listening on http://127\.0\.0\.1:{relay.port}$")
    assert not relay.find_log(r"listening on http://127\.0\.0\.1:0$")
    assert requests.get(relay.url("/no/such/path"), timeout=5).status_code == 404


def test_ipv6_listen_address_in_brackets(relay_factory):
    relay = relay_factory(env={"RELAY_BIND_ADDR": "::1"}, ready=False)
    port = wait_until(lambda: relay.port, message="the relay's listener")
    relay.wait_for_log(rf"listening on http://\[::1\]:{port}$")
    wait_until(lambda: requests.get(f"http://[::1]:{port}/x", timeout=2).status_code == 404)


def test_port_in_use_exits_101(relay_factory):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        relay = relay_factory(env={"PORT": str(port)}, ready=False)
        assert relay.proc.wait(timeout=30) == 101
        wait_until(lambda: any(f"error binding to 127.0.0.1:{port}: " in l for l in relay.stderr_lines))
        # Bound before anything else: the listening line names the address asked for, and no task started.
        relay.wait_for_log(rf"listening on http://127\.0\.0\.1:{port}$")
        assert not relay.find_log(r"SRT ingest|RTMP ingest")
    finally:
        holder.close()
