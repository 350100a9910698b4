"""The control port of the statistics server that tools/in-netns starts with
TARVIK_NETNS_STATS=1 (tests/stats_server.py), for the benchmark scripts."""
import os
import sys
import urllib.request

# The control server is on loopback; a proxy from the caller's environment must not
# get in the way.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def control(path):
    """GET of one control path ("/requests", "/clear", "/mode/..."); the body."""
    port = os.environ.get("TARVIK_STATS_CONTROL_PORT")
    if not port:
        sys.exit("TARVIK_STATS_CONTROL_PORT is not set; run under TARVIK_NETNS_STATS=1 "
                 "tools/in-netns")
    with _opener.open(f"http://127.0.0.1:{port}{path}", timeout=30) as answer:
        return answer.read()
