// The data object of the selected items, carrying their paths as CF_HDROP.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "objbase.h"

namespace {

// Serves one format, CF_HDROP in global memory, holding the file list given at creation; the other
// members return E_NOTIMPL.
class CDropDataObject final : public IDataObject {
 public:
  explicit CDropDataObject(const std::vector<std::string>& files) : files_(files) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDataObject) {
      *out = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // refs_ starts at 1, so the creator holds the first reference. The destructor is private, so
  // only the last Release deletes the object.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!format || !medium) return E_INVALIDARG;
    if (format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
    medium->tymed = TYMED_HGLOBAL;
    // Each call makes a new HDROP__ with its own copy of the list. ReleaseStgMedium deletes it,
    // because pUnkForRelease is null.
    medium->hGlobal = new HDROP__{files_};
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    // Unlike GetData, this does not check the storage medium.
    return format && format->cfFormat == CF_HDROP ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, void*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(void**) override { return E_NOTIMPL; }

 private:
  ~CDropDataObject() = default;
  std::atomic<ULONG> refs_{1};
  std::vector<std::string> files_;
};

}  // namespace

UINT DragQueryFileA(HDROP drop, UINT index, LPSTR buffer, UINT size) {
  if (!drop) return 0;
  // Index 0xFFFFFFFF asks for the number of files.
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(drop->files.size());
  if (index >= drop->files.size()) return 0;
  const std::string& name = drop->files[index];
  // With no buffer, the name's length without terminator is returned.
  if (!buffer) return static_cast<UINT>(name.size());
  if (size == 0) return 0;
  // A name is cut to size - 1 characters and terminated: "E:\\" with size 3 copies "E:" and
  // returns 2.
  const size_t n = std::min<size_t>(name.size(), size - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = 0;
  return static_cast<UINT>(n);
}

void ReleaseStgMedium(STGMEDIUM* medium) {
  if (!medium) return;
  if (medium->pUnkForRelease) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL) {
    delete medium->hGlobal;
  }
  medium->hGlobal = nullptr;
  medium->pUnkForRelease = nullptr;
}

IDataObject* ostrel::com::NewDropDataObject(const std::vector<std::string>& files) {
  // The new object carries one reference, which the caller must release.
  return new CDropDataObject(files);
}
