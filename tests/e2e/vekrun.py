"""Shared helpers for the end-to-end tests: where the executables are and how to run them."""
import json
import os
import subprocess

BIN_DIR = os.path.abspath(os.environ.get("VEK_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")))
WINE = os.environ.get("VEK_WINE", "")
SOURCE_DIR = os.environ.get("VEK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
IS_WINDOWS = bool(WINE)


def agent_path():
    name = "vek-diagnostics.exe" if IS_WINDOWS else "vek-diagnostics"
    return os.path.join(BIN_DIR, name)


def command(args, exe=None):
    exe = exe or agent_path()
    if any(isinstance(a, bytes) for a in args):
        exe = os.fsencode(exe)
        args = [a if isinstance(a, bytes) else os.fsencode(a) for a in args]
        return ([os.fsencode(WINE), exe] if IS_WINDOWS else [exe]) + list(args)
    return ([WINE, exe] if IS_WINDOWS else [exe]) + list(args)


def run_agent(args, env=None, timeout=120, cwd=None):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(command(args), capture_output=True, env=full_env, timeout=timeout, cwd=cwd,
                          stdin=subprocess.DEVNULL)


def program_name():
    """What the usage listing names the program: its first argument as started."""
    return agent_path()


def parse_report(stdout):
    return json.loads(stdout.decode("utf-8"), object_pairs_hook=lambda pairs: pairs)
