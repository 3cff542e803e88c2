"""Sends one guest upload of a whole file with sendfile(), so that the
client costs next to nothing: usage upload_client.py PORT FILE. Prints the
seconds from the first byte sent to the answer, and the answer."""
import socket, sys, os, time
port, path = int(sys.argv[1]), sys.argv[2]
size = os.path.getsize(path)
b = "benchboundary7MA4YWxkTrZu0gW"
head = (f"--{b}\r\nContent-Disposition: form-data; name=\"pseudo\"\r\n\r\nbench\r\n"
        f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.mp4\"\r\n"
        "Content-Type: video/mp4\r\n\r\n").encode()
tail = f"\r\n--{b}--\r\n".encode()
req = (f"POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary={b}\r\n"
       f"Content-Length: {len(head) + size + len(tail)}\r\nConnection: close\r\n\r\n").encode()
s = socket.create_connection(("127.0.0.1", port))
t = time.time()
s.sendall(req + head)
with open(path, "rb") as f:
    s.sendfile(f)
s.sendall(tail)
answer = b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    answer += chunk
print(f"{time.time() - t:.3f}", answer.split(b"\r\n\r\n", 1)[-1].decode())
