"""quenza.smooth_file, the batch name rules the module passes on, and the package's face."""

import ast
import errno
import inspect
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
    with pytest.raises(FileExistsError, match="exists already") as refused:
        quenza.smooth_file(photo, output, overwrite=False)
    assert (refused.value.errno, refused.value.filename) == (errno.EEXIST, str(output))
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


AS_ROOT = os.geteuid() == 0
NEEDS_USER = pytest.mark.skipif(AS_ROOT, reason="root may read and write whatever its mode says")

# (input, output, exception, errno, the file named, message): refused before
# anything is computed. Where a system call failed, Python's own OSError
# subclass with errno and filename set; where the data or the name is at
# fault, a plain OSError saying so.
FILE_REFUSALS = [
    ("missing.png", "out.png", FileNotFoundError, errno.ENOENT, "missing.png",
     "No such file or directory"),
    ("folder.png", "out.png", IsADirectoryError, errno.EISDIR, "folder.png", "it is a directory"),
    pytest.param("locked.png", "out.png", PermissionError, errno.EACCES, "locked.png",
                 "Permission denied", marks=NEEDS_USER),
    ("photo.png", "nowhere/out.png", FileNotFoundError, errno.ENOENT, "nowhere/out.png",
     "'.*nowhere': No such file"),
    ("photo.png", "folder.png", IsADirectoryError, errno.EISDIR, "folder.png", "it is a directory"),
    ("photo.png", "notes.png/out.png", NotADirectoryError, errno.ENOTDIR, "notes.png/out.png",
     "'.*notes.png' is not a folder"),
    pytest.param("photo.png", "locked/out.png", PermissionError, errno.EACCES, "locked/out.png",
                 "Permission denied", marks=NEEDS_USER),
    ("notes.png", "out.png", OSError, None, None, "^cannot read '.*notes.png': "),
    ("photo.png", "out.xyz", OSError, None, None,
     "^cannot write '.*out.xyz': unknown image format extension '.xyz'"),
    ("photo.png", "out", OSError, None, None,
     "^cannot write '.*out': the file name has no extension"),
]


@pytest.mark.parametrize("input,output,error,number,named,message", FILE_REFUSALS,
                         ids=lambda value: value if isinstance(value, str) else None)
def test_unreadable_inputs_and_unwritable_outputs_raise_before_the_run(photo, input, output,
                                                                      error, number, named,
                                                                      message):
    folder = photo.parent
    (folder / "notes.png").write_text("not an image")
    (folder / "folder.png").mkdir()
    (folder / "locked.png").write_bytes(photo.read_bytes())
    (folder / "locked.png").chmod(0)
    (folder / "locked").mkdir(mode=0o555)
    before = sorted(folder.iterdir())
    calls = []
    with pytest.raises(OSError, match=message) as refused:
        quenza.smooth_file(folder / input, folder / output, progress=calls.append)
    assert type(refused.value) is error
    assert refused.value.errno == number
    assert refused.value.filename == (None if named is None else str(folder / named))
    assert calls == []  # no run started
    assert sorted(folder.iterdir()) == before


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
    ("grey.pgm", "", "", "grey.png"),  # written here, but only grey: png
    ("film.exr", "", "", "film.png"),  # written here, but only floats: png
    ("a.jpg", ".png", "-flat", "a-flat.png"),  # a format given with its dot
    ("sub/a.b.tif", "", "", "sub/a.b.tif"),
])
def test_result_file_names_follow_the_batch_rule(name, format, suffix, expected):
    assert quenza.result_file_name(name, format, suffix) == expected


def test_the_version_is_the_projects():
    assert quenza.__version__ == os.environ.get("QUENZA_VERSION", quenza.__version__)
    assert re.fullmatch(r"\d+\.\d+\.\d+", quenza.__version__)


def stub_signatures():
    """(name, [(parameter, kind, default)], return annotation) of each function in the stub."""
    tree = ast.parse((Path(quenza.__file__).parent / "__init__.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args
            defaults = [None] * (len(args.args) - len(args.defaults)) + args.defaults
            parameters = [(a.arg, "POSITIONAL_OR_KEYWORD", d) for a, d in zip(args.args, defaults)]
            parameters += [(a.arg, "KEYWORD_ONLY", d) for a, d in zip(args.kwonlyargs,
                                                                     args.kw_defaults)]
            yield node.name, [(name, kind, None if d is None else ast.literal_eval(d))
                              for name, kind, d in parameters]


STUBS = list(stub_signatures())


@pytest.mark.parametrize("name,parameters", STUBS, ids=[name for name, _ in STUBS])
def test_the_type_stub_matches_the_functions(name, parameters):
    function = getattr(quenza, name)
    true = [(p.name, p.kind.name, None if p.default is p.empty else p.default)
            for p in inspect.signature(function).parameters.values()]
    assert true == parameters


def test_the_stub_covers_what_the_package_exports():
    assert sorted(quenza.__all__) == sorted(["__version__"] + [name for name, _ in STUBS])
