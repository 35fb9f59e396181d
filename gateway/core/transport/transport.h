#pragma once
// The transports' interfaces, apart from any one transport: what the managers and sessions send
// through and what a datagram receiver implements.

namespace zvmg {

// Something that sends a datagram or a message.
class ISend {
  public:
    virtual ~ISend() = default;
    // 0 when taken; negative when refused or failed.
    virtual int sendData(const char* data, int len, const char* ip, int port) = 0;
};

// Something that receives datagrams: the bytes (followed by a zero byte), their length, the sender's
// dotted IPv4 text and port (host order).
class IRecvNotify {
  public:
    virtual ~IRecvNotify() = default;
    virtual void recvNotify(char* data, int len, char* ip, int port) = 0;
};

}  // namespace zvmg
