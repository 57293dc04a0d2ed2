// A windowed program of the smallest kind for the user-interface tests: its
// start needs a display (or OSTREL_UI=headless); it then shows nothing and
// ends.
#include <afxwin.h>

class CSampleApp : public CWinApp {
 public:
  CSampleApp() : CWinApp("Sample") {}
  BOOL InitInstance() override { return FALSE; }
};

CSampleApp theApp;
