// An Asio connect that the check accepts under platform/websocket.
void Dial() { co_await asio::async_connect(socket, endpoints, token); }
