"""A scratch folder for one benchmark script and the processes it starts, both gone on leaving."""
import contextlib, shutil, tempfile


@contextlib.contextmanager
def scratch(prefix, base=None):
    """Yields (folder, processes): put every started subprocess.Popen into the list."""
    work = tempfile.mkdtemp(prefix=prefix, dir=base)
    procs = []
    try:
        yield work, procs
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
