// Hands the process's arguments to AfxWinMain and returns its exit code.
int AfxWinMain(int argc, char** argv);
int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
