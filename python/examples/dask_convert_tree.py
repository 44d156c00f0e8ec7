#!/usr/bin/env python3
"""Converts a tree of marker-shifted and bitmap-wrapped files on a
dask.distributed cluster, as ``veska convert -r TREE -d OUT`` does on one
machine: TREE/PATH gives OUT/PATH with .jpg in place of its extension.

    dask_convert_tree.py TREE OUT [SCHEDULER]

Without SCHEDULER (an address such as tcp://10.0.0.5:8786) a local cluster
of worker processes is started. Each worker reads its file, converts it
with veska.convert and hands the stream back; a file that does not convert
comes back as the veska.ConversionError the worker raised (it pickles, with
the library's facts and text). Files that are no variant are skipped, as
the tool skips them. Outputs are written whole, each to a new file that
then takes its name. Prints the tool's closing line; exit status 1 when a
conversion failed. Nothing waits without bound: past ten minutes (reaching
the scheduler, converting, closing down) it stops with a TimeoutError.
"""
import os
import sys
from typing import Dict, List, Optional, Tuple

import veska


def variants(tree: str) -> List[str]:
    """The paths (relative to TREE, sorted) of the variant files in it."""
    found = []
    for folder, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if veska.identify(f.read(34)) is not None:
                    found.append(os.path.relpath(path, tree))
    return found


def convert_file(path: str) -> bytes:
    """Runs on a worker: the file's standard JPEG stream."""
    with open(path, "rb") as f:
        return veska.convert(f.read())


def output_name(out: str, relative: str) -> str:
    return os.path.join(out, os.path.splitext(relative)[0] + ".jpg")


def write_whole(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    temp = path + ".part"
    with open(temp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def convert_tree(tree: str, out: str, scheduler: Optional[str] = None, timeout: float = 600
                 ) -> Tuple[Dict[str, str], Dict[str, veska.ConversionError]]:
    """Converts every variant file of TREE into OUT; returns the outputs
    written and the errors, by input path relative to TREE. Nothing waits
    longer than TIMEOUT seconds: reaching the scheduler, the conversions
    all together, closing down (a TimeoutError past it)."""
    from dask.distributed import Client, LocalCluster, wait

    cluster = None
    if scheduler is None:
        # death_timeout: a worker that cannot reach its scheduler ends.
        cluster = LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                               dashboard_address=None, death_timeout=timeout)
    try:
        client = Client(scheduler or cluster, timeout=timeout)
        try:
            todo = variants(tree)
            futures = {client.submit(convert_file, os.path.join(tree, r), pure=False): r
                       for r in todo}
            # Every conversion, done or failed, within the time allowed.
            wait(list(futures), timeout=timeout)
            written: Dict[str, str] = {}
            failed: Dict[str, veska.ConversionError] = {}
            for future, relative in futures.items():
                error = future.exception(timeout=timeout)
                if error is not None:
                    if not isinstance(error, veska.ConversionError):
                        raise error
                    failed[relative] = error
                    continue
                target = output_name(out, relative)
                write_whole(target, future.result(timeout=timeout))
                written[relative] = target
            return written, failed
        finally:
            client.close(timeout=timeout)
    finally:
        if cluster is not None:
            cluster.close(timeout=timeout)


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    tree, out = sys.argv[1], sys.argv[2]
    written, failed = convert_tree(tree, out, sys.argv[3] if len(sys.argv) == 4 else None)
    for relative in sorted(failed):
        print("%s: %s" % (os.path.join(tree, relative), failed[relative]), file=sys.stderr)
    print("converted %d, failed %d" % (len(written), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
