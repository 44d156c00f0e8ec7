// The imaging decoder: an in-process COM server whose two decoder classes
// (kinds.h) read the two picture kinds for any host of the Windows Imaging
// Component. VESKA32.dll converts the file, exactly as it does for every
// other host, and the system's own JPEG decoder decodes the stream it gives
// back; that decoder's frames are handed out as ours.
#include <windows.h>
#include <ole2.h>
#include <wincodec.h>

#include <climits>
#include <new>

#include "kinds.h"
#include "veska32.h"

namespace veska::wic {
namespace {

// Objects and server locks alive, for DllCanUnloadNow: the one count COM
// asks an in-process server to keep.
volatile LONG ServerUsers = 0;

// A file read whole from the host's stream, on the process heap.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes() { Reset(); }
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;

    bool Allocate(int size) {
        Reset();
        // One byte more than the file, so that an empty file has a buffer too.
        data_ = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(size) + 1));
        size_ = data_ != nullptr ? size : 0;
        return data_ != nullptr;
    }
    void Reset() {
        if (data_ != nullptr) HeapFree(GetProcessHeap(), 0, data_);
        data_ = nullptr;
        size_ = 0;
    }
    BYTE *data() const { return data_; }
    int size() const { return size_; }
    void Shorten(int size) { size_ = size; }

private:
    BYTE *data_ = nullptr;
    int size_ = 0;
};

// Reads the whole stream from its start; *tooLarge when it holds more than
// the library takes in one buffer (2 GiB or more).
HRESULT ReadWhole(IStream *stream, FileBytes &file, bool *tooLarge) {
    *tooLarge = false;
    if (stream == nullptr) return E_INVALIDARG;
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    HRESULT hr = stream->Seek(zero, STREAM_SEEK_END, &end);
    if (FAILED(hr)) return hr;
    if (end.QuadPart > static_cast<ULONGLONG>(INT_MAX)) {
        *tooLarge = true;
        return S_OK;
    }
    hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    const int size = static_cast<int>(end.QuadPart);
    if (!file.Allocate(size)) return E_OUTOFMEMORY;
    int done = 0;
    while (done < size) {
        ULONG got = 0;
        hr = stream->Read(file.data() + done, static_cast<ULONG>(size - done), &got);
        if (FAILED(hr)) return hr;
        if (got == 0) break;  // the stream ended early: what it held is the file
        done += static_cast<int>(got);
    }
    file.Shorten(done);
    return S_OK;
}

// The library's facts of one picture of the file.
VESKA_JPEG_FACTS FactsOf(const FileBytes &file, int picture) {
    VESKA_JPEG_FACTS facts{};
    facts.structSize = sizeof facts;
    ReadKnownJpegHeader(file.data(), file.size(), picture, &facts);
    return facts;
}

// The facts of a file too large to read: the library's own refusal of it.
VESKA_JPEG_FACTS TooLargeFacts() {
    VESKA_JPEG_FACTS facts{};
    facts.structSize = sizeof facts;
    facts.status = VESKA32_CHECK_TOO_LARGE;
    lstrcpynA(facts.text, GetStatusText(VESKA32_CHECK_TOO_LARGE), sizeof facts.text);
    return facts;
}

// What a host is told of a refusal (the library's text goes with it).
HRESULT RefusalResult(int status) {
    switch (status) {
        case VESKA32_CHECK_NOT_VARIANT: return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
        case VESKA32_CHECK_CUT_IN_METADATA:
        case VESKA32_CHECK_BAD_LENGTH:
        case VESKA32_CHECK_BAD_SEGMENT:
        case VESKA32_CHECK_MISSING_HEADER: return WINCODEC_ERR_BADHEADER;
        case VESKA32_CHECK_TOO_LARGE: return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
        default: return WINCODEC_ERR_BADIMAGE;  // no stream, no picture, and any refusal to come
    }
}

// Hands the library's text of a refusal to the host the COM way, as the
// calling thread's error information, for hosts that show it.
void SetReason(const char *text) {
    ICreateErrorInfo *create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) return;
    wchar_t wide[sizeof(VESKA_JPEG_FACTS::text)];
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, sizeof wide / sizeof wide[0]) == 0) wide[0] = 0;
    create->SetDescription(wide);
    create->SetGUID(IID_IWICBitmapDecoder);
    create->SetSource(const_cast<wchar_t *>(L"VESKA32WIC"));
    IErrorInfo *info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void **>(&info)))) {
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

// Whether the stream in the block ends with the end-of-image marker.
bool EndsWithEoi(HGLOBAL block, int size) {
    const BYTE *bytes = static_cast<const BYTE *>(GlobalLock(block));
    if (bytes == nullptr) return false;
    const bool ended = size >= 2 && bytes[size - 2] == 0xFF && bytes[size - 1] == 0xD9;
    GlobalUnlock(block);
    return ended;
}

class Decoder final : public IWICBitmapDecoder, public ISupportErrorInfo {
public:
    explicit Decoder(const Kind &kind) : kind_(kind) {
        InitializeCriticalSection(&lock_);
        InterlockedIncrement(&ServerUsers);
    }
    ~Decoder() {
        for (IWICBitmapDecoder *jpeg : jpeg_)
            if (jpeg != nullptr) jpeg->Release();
        DeleteCriticalSection(&lock_);
        InterlockedDecrement(&ServerUsers);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override {
        if (out == nullptr) return E_INVALIDARG;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IWICBitmapDecoder)) {
            *out = static_cast<IWICBitmapDecoder *>(this);
        } else if (IsEqualIID(iid, IID_ISupportErrorInfo)) {
            *out = static_cast<ISupportErrorInfo *>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // ISupportErrorInfo: a refusal leaves the library's reason behind.
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
        return IsEqualIID(iid, IID_IWICBitmapDecoder) ? S_OK : S_FALSE;
    }

    // IWICBitmapDecoder
    HRESULT STDMETHODCALLTYPE QueryCapability(IStream *stream, DWORD *capability) override {
        if (stream == nullptr || capability == nullptr) return E_INVALIDARG;
        Guard guard(lock_);
        if (pictures_ != 0) return WINCODEC_ERR_WRONGSTATE;
        // The stream is left where the host had it.
        LARGE_INTEGER zero{};
        ULARGE_INTEGER at{};
        HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &at);
        if (FAILED(hr)) return hr;
        FileBytes file;
        bool tooLarge = false;
        hr = ReadWhole(stream, file, &tooLarge);
        LARGE_INTEGER back{};
        back.QuadPart = static_cast<LONGLONG>(at.QuadPart);
        stream->Seek(back, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;
        *capability = 0;
        if (!tooLarge) {
            const VESKA_JPEG_FACTS facts = FactsOf(file, 0);
            if (facts.status >= 0 && facts.variant == kind_.variant)
                *capability = WICBitmapDecoderCapabilityCanDecodeAllImages | WICBitmapDecoderCapabilityCanDecodeSomeImages;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Initialize(IStream *stream, WICDecodeOptions options) override {
        // A failure without a reason of the library's leaves none behind
        // (the decoder says it sets error information).
        SetErrorInfo(0, nullptr);
        if (stream == nullptr) return E_INVALIDARG;
        Guard guard(lock_);
        if (pictures_ != 0) return WINCODEC_ERR_WRONGSTATE;
        bool tooLarge = false;
        HRESULT hr = ReadWhole(stream, file_, &tooLarge);
        if (FAILED(hr)) return hr;
        const VESKA_JPEG_FACTS facts = tooLarge ? TooLargeFacts() : FactsOf(file_, 0);
        options_ = options;
        hr = Open(0, facts);
        if (FAILED(hr)) {
            file_.Reset();
            return hr;
        }
        pictures_ = facts.pictures > 1 ? 2 : 1;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID *format) override {
        if (format == nullptr) return E_INVALIDARG;
        *format = kind_.container;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo **info) override {
        if (info == nullptr) return E_INVALIDARG;
        *info = nullptr;
        IWICImagingFactory *factory = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<void **>(&factory));
        if (FAILED(hr)) return hr;
        IWICComponentInfo *component = nullptr;
        hr = factory->CreateComponentInfo(kind_.decoder, &component);
        factory->Release();
        if (FAILED(hr)) return hr;
        hr = component->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void **>(info));
        component->Release();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette *) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader **reader) override {
        if (reader != nullptr) *reader = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource **preview) override {
        if (preview != nullptr) *preview = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource **thumbnail) override {
        if (thumbnail != nullptr) *thumbnail = nullptr;
        return WINCODEC_ERR_CODECNOTHUMBNAIL;
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT count, IWICColorContext **contexts, UINT *actual) override {
        Guard guard(lock_);
        if (pictures_ == 0) return WINCODEC_ERR_NOTINITIALIZED;
        return jpeg_[0]->GetColorContexts(count, contexts, actual);
    }

    HRESULT STDMETHODCALLTYPE GetFrameCount(UINT *count) override {
        if (count == nullptr) return E_INVALIDARG;
        Guard guard(lock_);
        if (pictures_ == 0) return WINCODEC_ERR_NOTINITIALIZED;
        *count = static_cast<UINT>(pictures_);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode **frame) override {
        SetErrorInfo(0, nullptr);
        if (frame == nullptr) return E_INVALIDARG;
        *frame = nullptr;
        Guard guard(lock_);
        if (pictures_ == 0) return WINCODEC_ERR_NOTINITIALIZED;
        if (index >= static_cast<UINT>(pictures_)) return E_INVALIDARG;
        // A second picture is converted when it is first asked for.
        if (jpeg_[index] == nullptr) {
            const HRESULT hr = Open(static_cast<int>(index), FactsOf(file_, static_cast<int>(index)));
            if (FAILED(hr)) return hr;
        }
        return jpeg_[index]->GetFrame(0, frame);
    }

private:
    class Guard {
    public:
        explicit Guard(CRITICAL_SECTION &lock) : lock_(lock) { EnterCriticalSection(&lock_); }
        ~Guard() { LeaveCriticalSection(&lock_); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        CRITICAL_SECTION &lock_;
    };

    // Converts one picture of the file and opens the system's JPEG decoder
    // on the stream the library gives back; a picture the library refuses
    // is refused with its reason.
    HRESULT Open(int picture, const VESKA_JPEG_FACTS &facts) {
        if (facts.status < 0) {
            SetReason(facts.text);
            return RefusalResult(facts.status);
        }
        // The other kind's decoder takes it (or the host asked this one by
        // its container format for a file of the other kind).
        if (facts.variant != kind_.variant) return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
        int size = 0, flags = 0;
        HGLOBAL block = ConvertKnownJpegImage(file_.data(), file_.size(), &size, &flags, picture);
        if (block == nullptr) return E_OUTOFMEMORY;  // the facts say it converts: only memory can fail
        const bool ended = EndsWithEoi(block, size);
        IStream *stream = nullptr;
        HRESULT hr = CreateStreamOnHGlobal(block, TRUE, &stream);
        if (FAILED(hr)) {
            GlobalFree(block);
            return hr;
        }
        // The block may be larger than the stream it holds.
        ULARGE_INTEGER exact{};
        exact.QuadPart = static_cast<ULONGLONG>(size);
        hr = stream->SetSize(exact);
        // A stream cut short has no end-of-image marker, and a system JPEG
        // decoder may refuse a stream that just stops (Wine's does). With
        // the marker after it, the decoder shows the picture as far as it
        // goes, as a decoder reading to the end of a file does.
        if (SUCCEEDED(hr) && !ended) {
            static const BYTE Eoi[2] = {0xFF, 0xD9};
            LARGE_INTEGER zero{};
            hr = stream->Seek(zero, STREAM_SEEK_END, nullptr);
            if (SUCCEEDED(hr)) hr = stream->Write(Eoi, sizeof Eoi, nullptr);
            if (SUCCEEDED(hr)) hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        }
        IWICBitmapDecoder *jpeg = nullptr;
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(CLSID_WICJpegDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                  reinterpret_cast<void **>(&jpeg));
        if (SUCCEEDED(hr)) {
            hr = jpeg->Initialize(stream, options_);
            if (FAILED(hr)) {
                jpeg->Release();
                jpeg = nullptr;
            }
        }
        stream->Release();  // the JPEG decoder holds the stream as long as it needs it
        if (FAILED(hr)) return hr;
        jpeg_[picture] = jpeg;
        return S_OK;
    }

    volatile LONG refs_ = 1;
    const Kind &kind_;
    CRITICAL_SECTION lock_;
    FileBytes file_;
    WICDecodeOptions options_ = WICDecodeMetadataCacheOnDemand;
    int pictures_ = 0;  // 0 until Initialize succeeds
    IWICBitmapDecoder *jpeg_[2] = {nullptr, nullptr};
};

class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(const Kind &kind) : kind_(kind) { InterlockedIncrement(&ServerUsers); }
    ~ClassFactory() { InterlockedDecrement(&ServerUsers); }
    ClassFactory(const ClassFactory &) = delete;
    ClassFactory &operator=(const ClassFactory &) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override {
        if (out == nullptr) return E_INVALIDARG;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID iid, void **out) override {
        if (out == nullptr) return E_INVALIDARG;
        *out = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        Decoder *decoder = new (std::nothrow) Decoder(kind_);
        if (decoder == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = decoder->QueryInterface(iid, out);
        decoder->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            InterlockedIncrement(&ServerUsers);
        else
            InterlockedDecrement(&ServerUsers);
        return S_OK;
    }

private:
    volatile LONG refs_ = 1;
    const Kind &kind_;
};

}  // namespace
}  // namespace veska::wic

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void **out) {
    using namespace veska::wic;
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    const Kind *kind = KindOf(clsid);
    if (kind == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    ClassFactory *factory = new (std::nothrow) ClassFactory(*kind);
    if (factory == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() {
    return veska::wic::ServerUsers == 0 ? S_OK : S_FALSE;
}
