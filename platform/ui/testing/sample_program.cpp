// A windowed program of the smallest kind for the user-interface tests: its
// start needs a display (or OSTREL_UI=headless); it then shows nothing and
// ends. With the argument "box" it first shows a message box and writes the
// answer to its standard output.
#include <afxwin.h>

#include <cstdio>
#include <cstring>

// The font library keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

class CSampleApp : public CWinApp {
 public:
  CSampleApp() : CWinApp("Sample") {}
  BOOL InitInstance() override {
    if (std::strcmp(m_lpCmdLine, "box") == 0) {
      std::printf("answer %d\n", AfxMessageBox("A message for the user.", MB_OKCANCEL));
      std::fflush(stdout);
    }
    return FALSE;
  }
};

CSampleApp theApp;
