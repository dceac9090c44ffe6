"""quenza.smooth_file, the batch name rules the module passes on, and the package's face."""

import ast
import os
import re
from pathlib import Path

import cv2
import numpy as np
import pytest

import quenza
from conftest import run_cli


@pytest.fixture
def photo(coffee, tmp_path) -> Path:
    path = tmp_path / "photo.png"
    cv2.imwrite(str(path), coffee[60:180, 200:360])
    return path


@pytest.mark.parametrize("extension", ["png", "bmp", "jpg"])
def test_the_file_written_is_the_one_the_command_line_tool_writes(photo, extension):
    ours = photo.with_name(f"ours.{extension}")
    theirs = photo.with_name(f"theirs.{extension}")
    assert quenza.smooth_file(photo, str(ours), lam=0.03, bilateral=True) is None
    assert run_cli("--lambda", "0.03", "--bilateral", photo, theirs).returncode == 0
    assert ours.read_bytes() == theirs.read_bytes()
    # Nothing else is left beside it: the temporary file was renamed.
    assert sorted(p.name for p in photo.parent.iterdir()) == sorted(
        ["photo.png", ours.name, theirs.name])


def test_an_existing_output_is_replaced_unless_overwrite_is_false(photo):
    output = photo.with_name("out.png")
    output.write_bytes(b"older")
    with pytest.raises(FileExistsError, match="exists already"):
        quenza.smooth_file(photo, output, overwrite=False)
    assert output.read_bytes() == b"older"
    quenza.smooth_file(photo, output)
    assert cv2.imread(str(output)).shape == (120, 160, 3)


def same_path(photo):
    return photo


def link_to_input(photo):
    link = photo.with_name("link.png")
    link.symlink_to(photo.name)
    return link


def hard_link_to_input(photo):
    link = photo.with_name("hard.png")
    os.link(photo, link)
    return link


@pytest.mark.parametrize("output", [same_path, link_to_input, hard_link_to_input])
def test_the_input_is_never_the_output(photo, output):
    original = photo.read_bytes()
    with pytest.raises(ValueError, match="same file"):
        quenza.smooth_file(photo, output(photo))
    assert photo.read_bytes() == original


FILE_REFUSALS = [
    # (input, output, exception, message): refused before anything is computed.
    ("missing.png", "out.png", OSError, "cannot read '.*missing.png': No such file"),
    ("notes.png", "out.png", OSError, "cannot read '.*notes.png'"),
    ("photo.png", "out.xyz", OSError, "cannot write '.*out.xyz': unknown image format extension '.xyz'"),
    ("photo.png", "out", OSError, "cannot write '.*out': the file name has no extension"),
    ("photo.png", "nowhere/out.png", OSError, "cannot write '.*out.png': '.*nowhere': No such file"),
    ("photo.png", "folder.png", OSError, "cannot write '.*folder.png': it is a directory"),
]


@pytest.mark.parametrize("input,output,error,message", FILE_REFUSALS,
                         ids=[f"{i} {o}" for i, o, _, _ in FILE_REFUSALS])
def test_unreadable_inputs_and_unwritable_outputs_raise_before_the_run(photo, input, output,
                                                                      error, message):
    (photo.parent / "notes.png").write_text("not an image")
    (photo.parent / "folder.png").mkdir()
    before = sorted(photo.parent.iterdir())
    calls = []
    with pytest.raises(error, match=message):
        quenza.smooth_file(photo.parent / input, photo.parent / output, progress=calls.append)
    assert calls == []  # no run started
    assert sorted(photo.parent.iterdir()) == before


def test_smooth_file_refuses_parameters_as_smooth_does(photo):
    with pytest.raises(ValueError, match="^kappa must be a finite number above 1"):
        quenza.smooth_file(photo, photo.with_name("out.png"), kappa=0.5)
    assert not photo.with_name("out.png").exists()


def test_a_folders_photos_are_its_image_files_by_name_without_hidden_files(tmp_path):
    for name in ["b.png", "a.JPG", "B.tiff", ".hidden.png", "notes.txt", "png", "c.png.txt"]:
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "inner.png").mkdir()
    (tmp_path / "dangling.jpg").symlink_to("nowhere.jpg")
    assert quenza.image_files(tmp_path) == ["B.tiff", "a.JPG", "b.png", "dangling.jpg"]
    with pytest.raises(OSError, match="cannot read the folder"):
        quenza.image_files(tmp_path / "missing")


@pytest.mark.parametrize("name,format,suffix,expected", [
    ("photo.jpg", "", "", "photo.jpg"),
    ("photo.jpg", "png", "_flat", "photo_flat.png"),
    ("scan.gif", "", "-s", "scan-s.png"),  # read, but not written here: png
])
def test_result_file_names_follow_the_batch_rule(name, format, suffix, expected):
    assert quenza.result_file_name(name, format, suffix) == expected


def test_the_version_is_the_projects():
    assert quenza.__version__ == os.environ.get("QUENZA_VERSION", quenza.__version__)
    assert re.fullmatch(r"\d+\.\d+\.\d+", quenza.__version__)


def stub_signatures():
    tree = ast.parse((Path(quenza.__file__).parent / "__init__.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args
            positional = [(a.arg, d) for a, d in zip(
                args.args, [None] * (len(args.args) - len(args.defaults)) + args.defaults)]
            keyword = list(zip([a.arg for a in args.kwonlyargs], args.kw_defaults))
            yield node.name, [(name, None if d is None else ast.literal_eval(d))
                              for name, d in positional + keyword], len(args.args)


@pytest.mark.parametrize("name,parameters,positional", list(stub_signatures()),
                         ids=[name for name, _, _ in stub_signatures()])
def test_the_type_stub_matches_the_module(name, parameters, positional):
    # pybind11 puts the true signature on the docstring's first line.
    first_line = getattr(quenza, name).__doc__.splitlines()[0]
    inside = first_line[first_line.index("(") + 1:first_line.rindex(") ->")]
    true = []
    seen_star = False
    for part in re.split(r", (?![^\[]*\])", inside) if inside else []:
        if part == "*":
            seen_star = True
            continue
        parameter, _, default = part.partition(" = ")
        true.append((parameter.split(":")[0], None if not default else ast.literal_eval(default),
                     seen_star))
    assert [(n, d) for n, d, _ in true] == parameters
    assert sum(not star for _, _, star in true) == positional
    assert sorted(quenza.__all__) == sorted(
        ["__version__"] + [n for n, _, _ in stub_signatures()])
