/* A harness that is ready at once, for the open_project benchmark: it listens on the
 * given port as its first act and answers every request with 200. Before its first
 * answer it records, in $VUV_HOME/startup.txt, the nanoseconds (CLOCK_REALTIME) at
 * which main began, at which it was listening and at which the first request came.
 * SIGTERM ends it (the default action). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  const long long began = now_ns();
  int port = 0;
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "--port") == 0)
      port = atoi(argv[i + 1]);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((unsigned short)port);
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 16) != 0) {
    perror("listen");
    return 1;
  }
  const long long listening = now_ns();
  int first = 1;
  static const char answer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: "
      "close\r\n\r\nok";
  for (;;) {
    const int c = accept(fd, NULL, NULL);
    if (c < 0)
      continue;
    char buf[4096];
    size_t got = 0;
    while (got < sizeof buf - 1) {
      const ssize_t n = read(c, buf + got, sizeof buf - 1 - got);
      if (n <= 0)
        break;
      got += (size_t)n;
      buf[got] = 0;
      if (strstr(buf, "\r\n\r\n"))
        break;
    }
    if (first) {
      first = 0;
      const long long asked = now_ns();
      const char* home = getenv("VUV_HOME");
      if (home) {
        char path[4096];
        snprintf(path, sizeof path, "%s/startup.txt", home);
        FILE* f = fopen(path, "w");
        if (f) {
          fprintf(f, "%lld %lld %lld\n", began, listening, asked);
          fclose(f);
        }
      }
    }
    if (write(c, answer, sizeof answer - 1) < 0) {
    }
    close(c);
  }
}
