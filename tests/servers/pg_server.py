#!/usr/bin/env python3
"""A throwaway PostgreSQL server from Debian's postgresql package, for the tests and the
benchmark: initdb and pg_ctl in a directory of its own, listening only on a Unix socket in that
directory (no TCP port at all). As root the server runs as the unprivileged account `nobody`,
since PostgreSQL refuses to run as root.

Usage:
  pg_server.py start DIR    make the cluster in DIR (once) and start it; prints the socket
                            directory, DIR itself
  pg_server.py serve DIR    start, print "ready DIR", and stop the server again as soon as the
                            process that started this one ends (or the server is stopped), so
                            a test that crashes leaves no server behind
  pg_server.py stop DIR     stop it at once (immediate shutdown) and leave DIR
  pg_server.py url DIR DB   a postgresql:// URL of database DB (made when missing)

Connections use the role `vek` (the cluster's superuser) with trust authentication, which is
safe only because the socket's directory is reachable by this user and root alone.
"""
import glob
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

PORT = 5432
ROLE = "vek"


def bin_dir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    if not found:
        raise RuntimeError("PostgreSQL is not installed (Debian's postgresql package)")
    return os.path.dirname(found[-1])


def _as_server(argv, directory):
    """argv run as the server's account: `nobody` when we are root, else ourselves."""
    if os.geteuid() != 0:
        return argv
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + argv


def _run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        raise RuntimeError("%s failed with status %d" % (" ".join(argv), r.returncode))


def _own(directory):
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        os.chown(directory, nobody.pw_uid, nobody.pw_gid)
    os.chmod(directory, 0o700)


def start(directory):
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    _own(directory)
    data = os.path.join(directory, "data")
    tools = bin_dir()
    env = dict(os.environ, LC_ALL="C", LANG="C")
    env.pop("PGDATA", None)
    if not os.path.exists(os.path.join(data, "PG_VERSION")):
        _run(_as_server([os.path.join(tools, "initdb"), "-D", data, "-U", ROLE, "--auth=trust",
                         "--no-sync", "-E", "UTF8", "--locale=C", "--no-instructions"],
                        directory), env=env, cwd=directory, timeout=120)
    options = ("-k %s -c listen_addresses='' -p %d -c unix_socket_permissions=0700 "
               "-c max_connections=200 -c shared_buffers=32MB" % (directory, PORT))
    _run(_as_server([os.path.join(tools, "pg_ctl"), "-D", data, "-w", "-t", "60", "-l",
                     os.path.join(directory, "server.log"), "-o", options, "start"], directory),
         env=env, cwd=directory, timeout=90)
    return directory


def stop(directory):
    directory = os.path.abspath(directory)
    data = os.path.join(directory, "data")
    if not os.path.exists(os.path.join(data, "postmaster.pid")):
        return
    subprocess.run(_as_server([os.path.join(bin_dir(), "pg_ctl"), "-D", data, "-w", "-t", "60",
                               "-m", "immediate", "stop"], directory),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=directory,
                   timeout=90)


def url(directory, database):
    query = urllib.parse.urlencode({"host": os.path.abspath(directory), "port": PORT})
    return "postgresql://%s@/%s?%s" % (ROLE, database, query)


def psql(directory, sql, database="postgres"):
    out = subprocess.run([os.path.join(bin_dir(), "psql"), "-X", "-q", "-A", "-t", "-v",
                          "ON_ERROR_STOP=1", "-h", os.path.abspath(directory), "-p", str(PORT),
                          "-U", ROLE, "-d", database, "-c", sql],
                         check=True, capture_output=True, text=True, timeout=60)
    return out.stdout


def create_database(directory, database):
    exists = psql(directory, "SELECT 1 FROM pg_database WHERE datname = '%s'" % database)
    if not exists.strip():
        psql(directory, 'CREATE DATABASE "%s"' % database)
    return url(directory, database)


class Server:
    """The server for the life of a test module (or a benchmark run), in a directory of its own
    directly in the system's temporary folder (the server's account must reach it), watched by a
    `serve` process that stops it should this process end without stop()."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vek-pg-")
        self.count = 0
        try:
            self.resume()
        except RuntimeError:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise

    def resume(self):
        """Starts the server (again, after halt()) with its watcher."""
        self.watcher = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve",
                                         self.dir], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, text=True)
        line = self.watcher.stdout.readline()
        if not line.startswith("ready "):
            self.watcher.wait(30)
            raise RuntimeError("PostgreSQL did not start (see the messages above)")

    def halt(self):
        """Stops the server at once, as an outage would, keeping its data for resume()."""
        stop(self.dir)
        self.watcher.wait(30)
        self.watcher.stdout.close()

    def fresh_database(self, prefix="t"):
        self.count += 1
        return create_database(self.dir, "%s_%d" % (prefix, self.count))

    def psql(self, database, sql):
        return psql(self.dir, sql, database)

    def stop(self):
        self.halt()
        shutil.rmtree(self.dir, ignore_errors=True)


def serve(directory):
    parent = os.getppid()
    start(directory)
    print("ready", os.path.abspath(directory), flush=True)
    pid_file = os.path.join(directory, "data", "postmaster.pid")
    try:
        while os.getppid() == parent and os.path.exists(pid_file):
            time.sleep(0.2)
    finally:
        stop(directory)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "start":
        print(start(sys.argv[2]))
    elif len(sys.argv) >= 3 and sys.argv[1] == "serve":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        serve(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "url":
        print(create_database(sys.argv[2], sys.argv[3]))
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
