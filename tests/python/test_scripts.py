"""The set-up scripts on a busy machine: scripts/run.sh shows the build's lines as they come, and
scripts/install-deps.sh waits for another package manager instead of failing at once."""

import fcntl
import os
import select
import shutil
import subprocess
import tempfile
import textwrap
import threading
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


def read_line(stream, timeout):
    """One line of a pipe, or None when none is whole within `timeout` seconds."""
    got = b""
    fd = stream.fileno()
    while not got.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        got += chunk
    return got.decode()


class BuildProgress(unittest.TestCase):
    def test_each_line_passes_before_the_next_is_written(self):
        # The build goes on while its lines are shown: each one must come out while the build
        # is still silent about the next.
        proc = subprocess.Popen([os.path.join(SCRIPTS, "build-progress.sh"), "Building tolvo…"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.stdin.close)
        proc.stdin.write(b"[0/1] Re-checking globbed directories...\n")
        proc.stdin.write(b"[1/3] Building CXX object a.o\n")
        proc.stdin.flush()
        self.assertEqual(read_line(proc.stdout, 60), "Building tolvo…\n")
        self.assertEqual(read_line(proc.stdout, 60), "[1/3] Building CXX object a.o\n")
        proc.stdin.write(b"[2/3] Building CXX object b \xc3\xa9.o\n")
        proc.stdin.flush()
        self.assertEqual(read_line(proc.stdout, 60), "[2/3] Building CXX object b é.o\n")
        proc.stdin.write(b"[3/3] Linking tolvo-daemon")  # the last line may lack its line end
        proc.stdin.close()
        self.assertEqual(proc.stdout.read(), b"[3/3] Linking tolvo-daemon\n")

    def test_a_build_with_nothing_to_do_says_nothing(self):
        out = subprocess.run([os.path.join(SCRIPTS, "build-progress.sh"), "Building tolvo…"],
                             input=b"[0/1] Re-checking globbed directories...\n"
                                   b"ninja: no work to do.\n",
                             stdout=subprocess.PIPE, check=True, timeout=60).stdout
        self.assertEqual(out, b"")


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("apt-get"),
                     "needs root and apt-get: the package manager's own locks are taken")
class InstallDepsWaitsForTheLocks(unittest.TestCase):
    """The real apt-get against its real locks, held here as another package manager holds them.
    Nothing on the machine changes: one installed package is reported missing, its install is
    told to neither download nor upgrade, and the index update reads no sources into a lists
    folder of the test's own."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.lists = os.path.join(self.tmp, "lists")
        os.makedirs(os.path.join(self.lists, "partial"))
        no_sources = os.path.join(self.tmp, "sources.list.d")
        os.makedirs(no_sources)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        apt_get = shutil.which("apt-get")
        dpkg_query = shutil.which("dpkg-query")
        self.write_tool(bin_dir, "dpkg-query", f"""\
            #!/bin/sh
            # pkg-config reads as missing; everything else as it is.
            for a in "$@"; do [ "$a" = pkg-config ] && exit 1; done
            exec {dpkg_query} "$@"
            """)
        self.write_tool(bin_dir, "apt-get", f"""\
            #!/bin/sh
            for a in "$@"; do
              if [ "$a" = update ]; then
                exec {apt_get} -o Dir::State::Lists={self.lists} \\
                  -o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts={no_sources} "$@"
              fi
            done
            exec {apt_get} --no-download --no-upgrade "$@"
            """)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                        TOLVO_APT_LOCK_WAIT="120")

    @staticmethod
    def write_tool(folder, name, text):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        os.chmod(path, 0o755)

    def hold(self, path, released):
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
        fcntl.lockf(fd, fcntl.LOCK_EX)

        def release():
            released.wait(120)
            os.close(fd)
        t = threading.Thread(target=release)
        t.start()
        return t

    def test_each_lock_is_waited_for_with_one_message(self):
        for lock in (os.path.join(self.lists, "lock"), "/var/lib/dpkg/lock-frontend"):
            with self.subTest(lock=lock):
                released = threading.Event()
                holder = self.hold(lock, released)
                proc = subprocess.Popen([os.path.join(SCRIPTS, "install-deps.sh")],
                                        env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                try:
                    # The script says that it waits, and keeps waiting while the lock is held.
                    said = read_line(proc.stderr, 60)
                    self.assertIsNotNone(said)
                    self.assertIn("another package manager is running; waiting", said)
                    self.assertIsNone(proc.poll())
                finally:
                    released.set()
                    holder.join()
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 0, out + err)
                self.assertNotIn(b"waiting", err)  # said once
                self.assertNotIn(b"Could not get lock", err)


if __name__ == "__main__":
    unittest.main()
