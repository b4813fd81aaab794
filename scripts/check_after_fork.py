#!/usr/bin/env python3
"""Checks that the code which runs in a forked copy of the threaded process calls nothing but raw system
calls, async-signal-safe C functions, compiler and sanitizer support, and its own helpers. Such code is
in the sources directly in common/ whose opening comment (the lines up to the first one that is neither
empty nor a // comment) holds a line starting with "// After fork():". The build compiles each of them as
an object of its own, so the undefined symbols of that object are exactly the calls its source makes;
one that is neither allowed below nor defined in another of these objects is a finding. A malloc, a
lock taken by a function-local static or an exception thrown there can deadlock or corrupt the child,
since another thread of the parent may have held that lock at the moment of the fork.

The check first runs its self-test, on sources it compiles, so that it can never pass by seeing nothing.

usage: check_after_fork.py --sources ROOT   the post-fork sources, one per line
       check_after_fork.py ROOT OBJECT...   the check, on the library's objects
       check_after_fork.py --self-test

Exits 0 when the check passes, 1 on a finding or when it cannot check, 2 on wrong usage."""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

MARKER = "// After fork():"

ALLOWED = {
    # System call wrappers of the C library. Not fork: glibc's runs the atfork handlers; _Fork does not.
    "_Fork", "execve", "close", "close_range", "open", "open64", "openat", "openat64", "read", "write",
    "pread", "pread64", "dup2", "fcntl", "fcntl64", "pipe2", "socket", "socketpair", "sendmsg", "recvmsg",
    "ioctl", "poll", "mount", "unshare", "setns", "prctl", "syscall", "chdir", "mkdir", "chmod", "symlink",
    "lstat", "lstat64", "stat", "stat64", "statfs", "statfs64", "faccessat", "kill", "getpid", "getppid",
    "getpgrp", "setpgid", "waitpid", "nanosleep", "getrlimit", "getrlimit64", "setrlimit", "setrlimit64",
    "sigaction", "sigprocmask", "signalfd",
    # Signal sets, plain bit operations on caller memory.
    "sigemptyset", "sigfillset", "sigaddset",
    # errno, a thread-local the child inherits in place.
    "__errno_location",
    # Memory and strings, which touch only what they are given.
    "memcpy", "memmove", "memset", "memcmp", "strlen",
    # Compiler support: the stack protector's abort.
    "__stack_chk_fail",
    # The unwinding of the stack cleanups the address sanitizer adds. Only an exception could reach it,
    # and every way to one (a throw, a call that may throw) is a finding of its own.
    "_Unwind_Resume", "__gxx_personality_v0",
    # A linker symbol, not a call.
    "_GLOBAL_OFFSET_TABLE_",
}

# The -fsanitize=address,undefined build instruments every access; those calls are not the source's.
SANITIZER_PREFIXES = ("__asan_", "__ubsan_", "__tsan_", "__lsan_", "__sanitizer_")


class Failure(Exception):
    pass


def post_fork_sources(root):
    common = os.path.join(os.path.abspath(root), "common")
    found = []
    for name in os.listdir(common) if os.path.isdir(common) else []:
        path = os.path.join(common, name)
        if not name.endswith(".cpp") or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\r\n")
                if line.strip() and not line.startswith("//"):
                    break
                if line.startswith(MARKER):
                    found.append(path)
                    break
    return sorted(found)


def nm(*args):
    try:
        run = subprocess.run(["nm", "-P", *args], capture_output=True, text=True)
    except FileNotFoundError:
        raise Failure("nm is missing: install binutils (apt-get install binutils)")
    if run.returncode != 0:
        raise Failure(f"nm {' '.join(args)} failed: {run.stderr.strip()}")
    # -P prints "name type [value size]"; an object's own name heads its part when there are several.
    return {line.split()[0] for line in run.stdout.splitlines() if line.strip() and not line.endswith(":")}


def demangle(names):
    try:
        run = subprocess.run(["c++filt"], input="".join(n + "\n" for n in names), capture_output=True,
                             text=True, check=True)
        readable = run.stdout.splitlines()
    except (FileNotFoundError, subprocess.CalledProcessError):
        readable = []
    return dict(zip(names, readable)) if len(readable) == len(names) else {n: n for n in names}


# The post-fork sources of ROOT and the findings in their objects, as lines to print.
def check(root, objects):
    root = os.path.abspath(root)
    sources = post_fork_sources(root)
    if not sources:
        raise Failure(f"no source in {os.path.join(root, 'common')} has a line starting with "
                      f"'{MARKER}' in its opening comment: the markers went missing")
    own = {}
    for source in sources:
        relative = os.path.relpath(source, root)
        matches = [o for o in objects if os.path.basename(o) == os.path.basename(source) + ".o"]
        if len(matches) != 1:
            raise Failure(f"{relative} has no object of its own ({os.path.basename(source)}.o among the "
                          f"objects given): configure the build again")
        own[relative] = matches[0]
    helpers = nm("-g", "--defined-only", *own.values())
    calls = []
    for relative, obj in own.items():
        for symbol in sorted(nm("-u", obj)):
            if symbol in ALLOWED or symbol.startswith(SANITIZER_PREFIXES) or symbol in helpers:
                continue
            calls.append((relative, symbol))
    readable = demangle(sorted({symbol for _, symbol in calls}))
    return sources, [f"{relative}: calls {readable[symbol]} ({symbol}): not an async-signal-safe call"
                     for relative, symbol in calls]


SELF_TEST_A = f"""{MARKER} self-test source.
#include <unistd.h>
int helper();
int step() {{ return static_cast<int>(::write(2, "x", 1)) + helper(); }}
"""
SELF_TEST_A_MALLOC = SELF_TEST_A + """#include <cstdlib>
void* grow() { return malloc(16); }
"""
SELF_TEST_B = f"""// Helper of a.cpp.
//
{MARKER} self-test source.
#include <unistd.h>
int helper() {{ return static_cast<int>(::getpid()); }}
"""
# Unmarked, like the rest of the library: what it calls and defines must not count.
SELF_TEST_C = """// Not forked.
#include <cstdlib>
int spare() { return malloc(16) != nullptr; }
"""


def self_test():
    compiler = shlex.split(os.environ.get("CXX", "")) or ["c++"]
    if shutil.which(compiler[0]) is None:
        raise Failure(f"self-test: no C++ compiler ({compiler[0]}): install g++ (apt-get install g++)")
    with tempfile.TemporaryDirectory(prefix="check-after-fork-") as tmp:
        common, objs = os.path.join(tmp, "common"), os.path.join(tmp, "objs")
        os.makedirs(common)
        os.makedirs(objs)

        def build(name, text, obj):
            with open(os.path.join(common, name), "w", encoding="utf-8") as f:
                f.write(text)
            path = os.path.join(objs, obj)
            run = subprocess.run([*compiler, "-std=c++17", "-O0", "-c", os.path.join(common, name), "-o", path],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                raise Failure(f"self-test: compiling {name} failed:\n{run.stderr.strip()}")
            return path

        objects = [build("a.cpp", SELF_TEST_A, "a.cpp.o"), build("b.cpp", SELF_TEST_B, "b.cpp.o"),
                   build("c.cpp", SELF_TEST_C, "unity_0_cxx.cxx.o")]
        expected = [os.path.join(common, "a.cpp"), os.path.join(common, "b.cpp")]
        if post_fork_sources(tmp) != expected:
            raise Failure(f"self-test: post-fork sources {post_fork_sources(tmp)}, expected {expected}")
        _, findings = check(tmp, objects)
        if findings:
            raise Failure("self-test: clean sources gave findings:\n" + "\n".join(findings))
        build("a.cpp", SELF_TEST_A_MALLOC, "a.cpp.o")
        _, findings = check(tmp, objects)
        if len(findings) != 1 or "(malloc)" not in findings[0]:
            raise Failure("self-test: a call of malloc gave, instead of one finding naming it:\n"
                          + ("\n".join(findings) or "no finding"))


def main(args):
    try:
        if len(args) == 2 and args[0] == "--sources":
            for path in post_fork_sources(args[1]):
                print(path)
            return 0
        if args == ["--self-test"]:
            self_test()
            print("after fork(): self-test passed")
            return 0
        if len(args) < 2 or args[0].startswith("--"):
            print(__doc__.split("\n\n")[-2], file=sys.stderr)
            return 2
        self_test()
        sources, findings = check(args[0], args[1:])
    except Failure as failure:
        print(f"check_after_fork.py: {failure}", file=sys.stderr)
        return 1
    if findings:
        print("\n".join(findings))
        return 1
    print(f"after fork(): {len(sources)} files call only system calls and their own helpers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
