# Calls the type hints must refuse: mypy --strict must report each line
# marked "wrong" (and only those).
import pathlib

import veska

veska.convert(pathlib.Path("photo.vok"))  # wrong: a path is not the bytes
veska.convert("photo.vok")  # wrong: nor is a str
veska.find_segment(b"", "EB")  # wrong: the code is an int
veska.read_header(b"").width.upper()  # wrong: width is an int
veska.status_text("1")  # wrong: a status is an int
