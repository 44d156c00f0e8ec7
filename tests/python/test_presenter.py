# veska.Presenter: the text form of presenter descriptions through the
# library, written and refused as the library does it.
import pytest

import veska

HEAD = b"PRESENTER\r\n{\r\n}\r\n\r\n"


def media_block(name, *pairs):
    return (b"MEDIA\r\n{\r\nFILE=" + name + b"\r\n" + b"".join(k + b"=" + v + b"\r\n" for k, v in pairs)
            + b"}\r\n")


def test_text_form_order_and_size(tmp_path):
    with veska.Presenter() as show:
        assert show.text() == HEAD and show.size() == 19
        first = show.add_media("first.jpg")
        first.add_key("delay", "3").add_key("title", "Harbour")
        show.add_media(tmp_path / "second.jpg", a="1", b="2")
        show.add_media(b"third.bmp")
        show.add_key("kept", "never written")
        first.add_key("late", "after the others")
        want = (HEAD
                + media_block(b"first.jpg", (b"late", b"after the others"), (b"title", b"Harbour"),
                              (b"delay", b"3"))
                + media_block(bytes(tmp_path / "second.jpg"), (b"b", b"2"), (b"a", b"1"))
                + media_block(b"third.bmp"))
        assert show.text() == want
        assert show.text() == want  # making the text changes nothing
        assert show.size() == len(want)
        out = tmp_path / "show.txt"
        show.write(out)
        assert out.read_bytes() == want
        show.write(str(out))
        assert out.read_bytes() == want
    assert show.closed


def test_strings_are_bytes_as_given():
    with veska.Presenter() as show:
        show.add_media("Müller.jpg").add_key("title", "Straße = Weg\r\nzwei")
        assert show.text() == HEAD + media_block("Müller.jpg".encode(), (b"title", "Straße = Weg\r\nzwei".encode()))


def test_a_long_description_is_whole():
    # Past the 8000 bytes of the library's first working block.
    with veska.Presenter() as show:
        for i in range(400):
            show.add_media("picture-%04d.jpg" % i, delay=str(i))
        text = show.text()
        assert len(text) == show.size() > 8000
        assert text.count(b"MEDIA\r\n") == 400 and text.endswith(media_block(b"picture-0399.jpg", (b"delay", b"399")))


def test_refusals_say_why(tmp_path):
    show = veska.Presenter()
    media = show.add_media("a.jpg")
    with pytest.raises(ValueError, match="NUL"):
        show.add_media("a\0b.jpg")
    with pytest.raises(ValueError, match="NUL"):
        media.add_key("key", "va\0lue")
    with pytest.raises(TypeError, match="str or bytes"):
        media.add_key("delay", 3)
    with pytest.raises(TypeError, match="os.PathLike"):
        show.add_media(7)
    # A refused pair leaves no half-made entry behind.
    before = show.text()
    with pytest.raises(TypeError, match="str or bytes"):
        show.add_media("b.jpg", title="fine", delay=5)
    with pytest.raises(ValueError, match="NUL"):
        show.add_media("c.jpg", title="x\0y")
    assert show.text() == before
    with pytest.raises(FileNotFoundError) as missing:
        show.write(tmp_path / "no-such-folder" / "show.txt")
    assert "no-such-folder" in str(missing.value)
    show.close()
    show.close()
    for call in (show.text, show.size, lambda: show.add_media("b.jpg"), lambda: media.add_key("k", "v"),
                 lambda: show.write(tmp_path / "x.txt")):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert not (tmp_path / "x.txt").exists()


def test_a_presenter_shared_by_threads_keeps_every_entry():
    import threading
    threads, each = 8, 2000
    with veska.Presenter() as show:
        start = threading.Barrier(threads)

        def add(n):
            start.wait()
            for i in range(each):
                show.add_media("t%d-%d.jpg" % (n, i), a="1", b="2")
        workers = [threading.Thread(target=add, args=(n,)) for n in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        text = show.text()
        assert len(text) == show.size()
    entries = text.split(b"MEDIA\r\n{\r\n")[1:]
    # Each entry whole, its pairs with it, none lost.
    assert sorted(entries) == sorted(b"FILE=t%d-%d.jpg\r\nb=2\r\na=1\r\n}\r\n" % (n, i)
                                     for n in range(threads) for i in range(each))


def test_calls_on_a_shared_presenter_take_turns(monkeypatch):
    # The library's calls on one description never overlap, whatever the
    # threads do: a stand-in for the library's call that waits inside
    # counts how many threads are in it at once.
    import threading
    import time
    import veska.presenter as presenter
    inside, most, guard = [0], [0], threading.Lock()
    real = presenter._AddMediaToPresenterFile

    def slow(handle, name):
        with guard:
            inside[0] += 1
            most[0] = max(most[0], inside[0])
        time.sleep(0.002)
        try:
            return real(handle, name)
        finally:
            with guard:
                inside[0] -= 1
    monkeypatch.setattr(presenter, "_AddMediaToPresenterFile", slow)
    with veska.Presenter() as show:
        workers = [threading.Thread(target=lambda n=n: [show.add_media("%d-%d" % (n, i)) for i in range(10)])
                   for n in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        assert show.text().count(b"MEDIA\r\n") == 40
    assert most[0] == 1
