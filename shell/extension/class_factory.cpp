/*
 * Implements a reference-counted COM class factory that makes CDiscShellExt objects. The factory
 * holds a module reference from construction to destruction and deletes itself when Release brings
 * its count to zero.
 */
#include "class_factory.h"

#include <new>

#include "disc_shell_ext.h"
#include "provane_module.h"

CDiscShellExtFactory::CDiscShellExtFactory() { provane::AddModuleRef(); }
CDiscShellExtFactory::~CDiscShellExtFactory() { provane::ReleaseModuleRef(); }

HRESULT CDiscShellExtFactory::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CDiscShellExtFactory::AddRef() { return ++refs_; }

ULONG CDiscShellExtFactory::Release() {
  const ULONG left = --refs_;
  // Returns the local copy, because this may already be deleted.
  if (left == 0) delete this;
  return left;
}

HRESULT CDiscShellExtFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Any non-null outer object is refused, with *out left null.
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* object = new (std::nothrow) CDiscShellExt();
  if (!object) return E_OUTOFMEMORY;
  // As for the factory: the object lives by its references, so one that
  // answers no interface is destroyed here.
  object->AddRef();
  // The count goes from 1 to 2 when QueryInterface succeeds, so after Release the caller owns the
  // only reference. On failure it falls to 0 and the object is deleted.
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

// Does not touch the module count: TRUE and FALSE both just succeed.
HRESULT CDiscShellExtFactory::LockServer(BOOL) { return S_OK; }
