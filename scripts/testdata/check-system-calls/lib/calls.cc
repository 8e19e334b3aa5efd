// Calls that the check must find, one per line, and look-alikes that it must leave alone.
#include <fstream>

void Offences() {
  int fd = open("/x", O_RDONLY);
  ::unlink("/x");
  std::remove("/x");
  std::filesystem::remove_all("/x");
  symlink("/a", "/b");
  connect(fd, nullptr, 0);
  pid_t pid = fork();
  posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
  std::ofstream out("/x");
  asio::connect(socket, endpoints);  // outside platform/websocket
}

void LookAlikes() {
  acceptor.open(protocol);   // a member call
  socket->connect(endpoint);  // another member call
  os::Symlink("/a", "/b");
  Printf("open(%s) failed", path);  // open( in a text
  /* fork() in a comment */
  async_connect(endpoint);
}
