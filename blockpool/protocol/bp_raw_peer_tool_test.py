#!/usr/bin/env python3
"""The raw peer command on both ends of one TCP session: text phase, a
scripted transaction each way, a close; and its usage and time-out errors."""
import os
import subprocess
import sys
import tempfile

TOOL = os.path.join(os.environ["CORVANE_BINARY_DIR"], "blockpool", "protocol", "bp_raw_peer")


def script(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def check(condition, message):
    if not condition:
        print("FAIL:", message)
        sys.exit(1)


def main():
    with tempfile.TemporaryDirectory() as d:
        server_script = script(d, "server", "wait-eot\nread 0\nread 2\n"
                               "write 1 pong\\x00\\r\neoc 1\neot\nnext\nclose\n")
        client_script = script(d, "client", "write 0 Ping\nwrite 2 two\neot\nwait-eot\nread 1\n")
        # Waits on the other tool are given two minutes: only a fault ends them.
        server = subprocess.Popen([TOOL, "server", "0", server_script, "--text", "--timeout", "120000"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = server.stdout.readline().strip()
        check(first.startswith("port="), "server did not print its port: %r" % first)
        port = first.split("=", 1)[1]
        client = subprocess.run([TOOL, "client", "127.0.0.1", port, client_script, "--text",
                                 "--timeout", "120000"], capture_output=True, text=True, timeout=300)
        out, err = server.communicate(timeout=300)
        check(client.returncode == 0, "client failed: %s" % client.stderr)
        check(client.stdout.splitlines() == ["1:pong\\x00\\x0D"], "client reads %r" % client.stdout)
        check(server.returncode == 0, "server failed: %s" % err)
        check(out.splitlines() == ["0:Ping", "2:two", "closed"], "server reads %r" % out)

        # A server that never answers: the client's wait ends at its time-out.
        # The server stays silent far longer than a loaded client takes to
        # get there, and is ended once the client is done.
        silent = subprocess.Popen([TOOL, "server", "0", script(d, "silent", "sleep 120000\n"),
                                   "--timeout", "120000"], stdout=subprocess.PIPE, text=True)
        port = silent.stdout.readline().strip().split("=", 1)[1]
        try:
            waiting = subprocess.run([TOOL, "client", "127.0.0.1", port,
                                      script(d, "wait", "write 0 Ping\neot\nwait-eot\n"),
                                      "--timeout", "300"], capture_output=True, text=True, timeout=300)
        finally:
            silent.kill()
            silent.wait(timeout=300)
        check(waiting.returncode == 1 and "Timeout after 300(ms)" in waiting.stderr,
              "silent server: %d %r" % (waiting.returncode, waiting.stderr))

        # Nobody connects: the server gives up at its time-out.
        lonely = subprocess.run([TOOL, "server", "0", server_script, "--timeout", "200"],
                                capture_output=True, text=True, timeout=300)
        check(lonely.returncode == 1 and "No client connected" in lonely.stderr,
              "lonely server: %d %r" % (lonely.returncode, lonely.stderr))

        for args in ([], ["server"], ["client", "h", "0", server_script], ["server", "70000", server_script],
                     ["server", "0", server_script, "--timeout", "x"], ["other", "1", "2", "3"]):
            r = subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=300)
            check(r.returncode == 2, "usage %r gave %d" % (args, r.returncode))
    print("ok")


if __name__ == "__main__":
    main()
