// The subset of COM the suite's in-process servers and their host use:
// class and interface identifiers, result codes, IUnknown, IClassFactory and
// a data object that carries dropped files (CF_HDROP).
//
// Interfaces are abstract classes whose virtual operations are declared in
// the slot order of the Windows interface, so an object's interface pointer
// is a pointer to its table of operations, as in COM.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef char16_t WCHAR;  // a UTF-16 unit, as in Windows
typedef WCHAR* LPWSTR;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
#define IsEqualIID IsEqualGUID
#define IsEqualCLSID IsEqualGUID
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT

#define S_OK static_cast<HRESULT>(0L)
#define S_FALSE static_cast<HRESULT>(1L)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001L)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002L)
#define E_POINTER static_cast<HRESULT>(0x80004003L)
#define E_FAIL static_cast<HRESULT>(0x80004005L)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000EL)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057L)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT>(0x80040111L)
#define DV_E_FORMATETC static_cast<HRESULT>(0x80040064L)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define SEVERITY_SUCCESS 0
#define MAKE_HRESULT(sev, fac, code) \
  static_cast<HRESULT>((static_cast<ULONG>(sev) << 31) | (static_cast<ULONG>(fac) << 16) | static_cast<ULONG>(code))

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IDataObject;

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;  // objects end through Release
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The two entries of an in-process server.
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void**);
typedef HRESULT (*LPFNCANUNLOADNOW)();
// Called by the loader when the server is loaded and unloaded.
typedef BOOL (*LPFNDLLMAIN)(HINSTANCE, DWORD, void*);
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1

// Clipboard formats and storage media (the forms a shell data object offers).
typedef WORD CLIPFORMAT;
#define CF_HDROP 15
#define DVASPECT_CONTENT 1
#define TYMED_HGLOBAL 1

struct FORMATETC {
  CLIPFORMAT cfFormat;
  void* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};

// A list of dropped files. In Windows it is a DROPFILES block in global
// memory; here the block holds the paths themselves.
struct HDROP__ {
  std::vector<std::string> files;
};
typedef HDROP__* HDROP;

struct STGMEDIUM {
  DWORD tymed;
  HDROP hGlobal;
  IUnknown* pUnkForRelease;
};

struct IDataObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, void** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* format, DWORD flags, void* sink, DWORD* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE DUnadvise(DWORD connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumDAdvise(void** out) = 0;

 protected:
  ~IDataObject() = default;
};
typedef IDataObject* LPDATAOBJECT;

// With index 0xFFFFFFFF: the number of files. Otherwise copies file `index`
// into `buffer` (at most `size` characters, terminator included) and returns
// its length; with a null buffer, the length the name needs.
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR buffer, UINT size);
#define DragQueryFile DragQueryFileA
void ReleaseStgMedium(STGMEDIUM* medium);

namespace ostrel::com {
// A data object holding a list of dropped files, as the shell hands it to an
// extension for the selected items. Starts with one reference.
IDataObject* NewDropDataObject(const std::vector<std::string>& files);
}  // namespace ostrel::com
