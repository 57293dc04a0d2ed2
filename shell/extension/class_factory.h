// The class factory of Provane's one class.
#pragma once

#include <atomic>

#include "objbase.h"

class CDiscShellExtFactory final : public IClassFactory {
 public:
  CDiscShellExtFactory();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  // Private, so the object can end only through Release reaching zero.
  ~CDiscShellExtFactory();
  // Atomic, so AddRef and Release on different threads keep the count exact. It starts at 0, and
  // the first AddRef or QueryInterface makes it 1.
  std::atomic<ULONG> refs_{0};
};
