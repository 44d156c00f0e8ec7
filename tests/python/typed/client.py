# A host written against the package's type hints: mypy --strict must pass
# it (scripts/test-install runs it against the installed wheel).
import sys
from typing import List, Optional, Tuple

import veska
import veska.pillow


def convert_all(files: List[bytes]) -> List[Tuple[int, int, bytes]]:
    out: List[Tuple[int, int, bytes]] = []
    for data in files:
        facts: veska.JpegFacts = veska.read_header(data)
        if not facts.converts:
            print(veska.status_text(facts.status), facts.where, file=sys.stderr)
            continue
        jpeg: bytes = veska.convert(bytearray(data), second=False)
        out.append((facts.width, facts.height, jpeg))
    return out


def tagged(data: memoryview) -> Optional[bytes]:
    found: Optional[veska.Segment] = veska.find_segment(data, 0xEBFF)
    return None if found is None else veska.get_segment(data, 0xEBFF)


def describe(names: List[str]) -> bytes:
    with veska.Presenter() as show:
        for name in names:
            show.add_media(name, delay="5").add_key("title", name)
        return show.text()


def refused(data: bytes) -> str:
    try:
        veska.convert(data)
    except veska.ConversionError as e:
        return str(e) if e.facts is None else e.facts.text
    return ""


veska.pillow.register()
