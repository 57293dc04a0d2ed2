// For the prompt channel's tests: the driver host of one drive with its
// driver loaded and its control device served before the disc is mounted,
// and what the test asks of the driver. Free of the Win32 and NT headers, so
// that the tests' Win32 side can hold it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace prompttest {

class CPromptDriverHost {
 public:
  explicit CPromptDriverHost(char letter);
  ~CPromptDriverHost();
  // Loads the driver and serves the channel; "" or what went wrong.
  std::string Load();
  // Mounts the disc on a thread of its own (the mount waits for an answer).
  void StartMount();
  bool JoinMount();
  // Whether the mount started last has returned (it waits for an answer
  // while its question is open).
  bool MountEnded() const;
  // Whether the user's "No" made the last mount read-only, as the host
  // tells the mount program.
  bool UserChoseReadOnly() const;
  // Whether the driver holds a registration, and whether its thread lives.
  bool Registered() const;
  bool RegisteredThreadEnded() const;
  // Asks about the mounted volume as the mount does, running `whileAsking`
  // meanwhile; TRUE: the volume is to be write-protected.
  bool AskAgain(const std::function<void()>& whileAsking);
  // Stops the channel and the host; "" or the driver's pool left behind.
  std::string Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace prompttest
