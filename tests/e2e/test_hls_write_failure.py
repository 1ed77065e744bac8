"""An HLS folder whose file system fills up mid-stream: the session's write failure shows as an ERROR line.

Where the machine lets the test mount a small tmpfs, the relay's real ffmpeg writes into it and the test
fills it. Elsewhere (CI without mount rights) a stand-in ffmpeg, given as FFMPEG_BIN, prints what Debian's
ffmpeg prints in the same situation; each run says which one it used.
"""
import errno
import os
import re
import subprocess
import sys
import threading
import uuid

import pytest
import requests

from conftest import wait_until
from test_srt_ingest import session_stats, wait_for_hls

# What Debian's ffmpeg 5.1 does, seen by provoking it: with the blocks used up it says nothing at all and
# its segments come out empty; with the inodes used up its opens fail.
STAND_IN = r'''import os, sys
args = sys.argv[1:]
kind = os.environ["STAND_IN_FULL"]
pattern, playlist = args[args.index("-hls_segment_filename") + 1], args[-1]
err = sys.stderr
err.write("Input #0, mpegts, from 'pipe:0':\nStream mapping:\n  Stream #0:0 -> #0:0 (copy)\n")
err.flush()
number, taken = 0, 0
while True:
    chunk = sys.stdin.buffer.read(65536)
    if not chunk:
        break
    taken += len(chunk)
    if taken < 200_000 * (number + 1):
        continue
    segment = pattern.replace("%04d", "%04d" % number)
    full = number >= 2
    err.write(f"[hls @ 0x55d0c0a1b2c0] Opening '{segment}' for writing\n")
    if full and kind == "inodes":
        err.write(f"[hls @ 0x55d0c0a1b2c0] Failed to open file '{segment}'\n")
        err.write("av_interleaved_write_frame(): No space left on device\n")
        err.write("Conversion failed!\n")
        sys.exit(1)
    else:
        with open(segment, "wb") as f:
            f.write(b"" if full else b"G" * 188 * 100)
    err.write(f"[hls @ 0x55d0c0a1b2c0] Opening '{playlist}.tmp' for writing\n")
    err.flush()
    number += 1
'''


def mount_tmpfs(path):
    """Mounts a small tmpfs there; False where the machine does not allow it."""
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,nr_inodes=64", "tmpfs", str(path)],
                              capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


class Filler:
    """Keeps a file system full: whatever ffmpeg frees by deleting old segments is taken again."""

    def __init__(self, folder, kind):
        self.folder, self.kind = folder, kind
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        big = open(os.path.join(self.folder, "filler.bin"), "ab") if self.kind == "blocks" else None
        count = 0
        while not self._stop.is_set():
            try:
                if big:
                    big.write(b"\0" * 65536)
                    big.flush()
                    continue
                open(os.path.join(self.folder, f"filler-{count}"), "w").close()
                count += 1
                continue
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
            self._stop.wait(0.05)
        if big:
            try:
                big.close()
            except OSError:
                pass

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)


@pytest.fixture
def hls_folder(tmp_path):
    folder = tmp_path / "hls"
    folder.mkdir()
    mounted = mount_tmpfs(folder)
    yield folder, mounted
    if mounted:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True, timeout=30)


# With no blocks left ffmpeg goes on writing empty segments, so the session stays Active and ends Stopped;
# with no inodes left ffmpeg gives up, and the relay's next write to it fails the session as ever.
@pytest.mark.parametrize("kind,final_state", [("blocks", "Stopped"), ("inodes", "Failed")])
def test_a_full_hls_file_system_is_reported_once(relay_factory, peers, hls_folder, tmp_path, kind, final_state):
    folder, mounted = hls_folder
    env = {"VELMORA_LOG": None}  # the default filter: errors only
    if not mounted:
        stand_in = tmp_path / "ffmpeg"
        stand_in.write_text(f"#!{sys.executable}\n" + STAND_IN)
        stand_in.chmod(0o755)
        env.update({"FFMPEG_BIN": str(stand_in), "STAND_IN_FULL": kind})
    print(f"HLS folder on {'a 4 MiB tmpfs with the real ffmpeg' if mounted else 'disk with the stand-in ffmpeg'}")
    relay = relay_factory(env=env, hls_dir=str(folder))
    sid = requests.post(relay.url("/sessions"), timeout=10).json()["session_id"]
    pusher = peers.srt_push(relay.srt_port, streamid=sid)
    wait_for_hls(relay, sid) if mounted else wait_until(
        lambda: os.path.exists(folder / f"srt-{sid}-0001.ts"), 60, message="the stand-in's segments")
    wait_until(lambda: session_stats(relay, sid).get("status") == "Active", 30, message="Active")
    assert not relay.find_log(r" ERROR ")

    filler = Filler(str(folder), kind) if mounted else None
    try:
        line = relay.wait_for_log(rf"ERROR velmora_relay::srt_ingest: SRT ingest: session {sid} cannot write its "
                                  rf"HLS output to {re.escape(str(folder))}: ", timeout=90)[0]
        if kind == "blocks":
            assert re.search(rf"segment {re.escape(str(folder))}/srt-{sid}-\d{{4}}\.ts came out empty and ffmpeg "
                             r"reported no error( \(\d+ bytes free\))?$", line), line
        else:
            assert re.search(r"Failed to open file '|No space left on device", line), line
        # The report changes nothing of the session: it goes on as it would without it.
        if kind == "blocks":
            assert session_stats(relay, sid).get("status") == "Active"
            pusher.kill()
        wait_until(lambda: session_stats(relay, sid).get("status") == final_state, 60, message=final_state)
    finally:
        if filler:
            filler.stop()
    assert len(relay.find_log(rf"SRT ingest: session {sid} cannot write its HLS output")) == 1
    assert relay.proc.poll() is None
