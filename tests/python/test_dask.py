# python/examples/dask_convert_tree.py on a local cluster of worker
# processes: its outputs are the tool's, byte for byte, and so are its
# failures, whose errors come back from the workers pickled.
import os
import pathlib
import runpy
import shutil
import subprocess
import types

import pytest

import veska

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "python" / "examples" / "dask_convert_tree.py"


@pytest.fixture(scope="module")
def example():
    pytest.importorskip("dask.distributed")
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLE), run_name="dask_convert_tree"))


def tool():
    path = os.environ.get("VESKA_TOOL") or shutil.which("veska")
    if not path:
        pytest.skip("no veska tool to compare with (VESKA_TOOL)")
    return path


def test_a_tree_converts_on_the_cluster_as_the_tool_converts_it(tmp_path, variants, example):
    veska_tool = tool()
    tree = tmp_path / "tree"
    names = ["shifted-one.vok", "shifted-two.vok", "wrapped-dht.pic", "wrapped-nodht.pic",
             "shifted-cut-scan.vok", "shifted-cut-tables.vok", "wrapped-app1-past-end.pic"]
    for i, name in enumerate(names):
        target = tree / ("sub%d" % (i % 3)) / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(variants / name, target)
    (tree / "notes.txt").write_text("no picture")

    written, failed = example.convert_tree(str(tree), str(tmp_path / "cluster"), timeout=120)
    run = subprocess.run([veska_tool, "convert", "-r", "-q", str(tree), "-d", str(tmp_path / "tool")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    tool_files = sorted(p.relative_to(tmp_path / "tool") for p in (tmp_path / "tool").rglob("*")
                        if p.is_file())
    cluster_files = sorted(p.relative_to(tmp_path / "cluster") for p in (tmp_path / "cluster").rglob("*")
                           if p.is_file())
    assert cluster_files == tool_files and len(tool_files) == len(written) == 5
    for relative in tool_files:
        assert (tmp_path / "cluster" / relative).read_bytes() == (tmp_path / "tool" / relative).read_bytes()

    # The same files fail, each with the library's own error, pickled back
    # from the worker that raised it.
    assert run.returncode == 1
    tool_errors = {line.split(": ", 2)[1]: line.split(": ", 2)[2]
                   for line in run.stderr.splitlines() if line.startswith("veska: ")}
    assert sorted(str(tree / r) for r in failed) == sorted(tool_errors) and len(failed) == 2
    for relative, error in failed.items():
        facts = veska.read_header((tree / relative).read_bytes())
        assert isinstance(error, veska.ConversionError) and error.facts == facts
        # The one text of the library, as the tool prints it.
        assert str(error) == "cannot be converted: " + facts.text == tool_errors[str(tree / relative)]
