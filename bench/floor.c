/*
 * floor: the least epoll HTTP/1.1 server that makes the hub's system calls,
 * as a lower reference for bench/run.sh. It answers every complete request
 * head with canned bytes identical to the hub's: /health its 200, /api/v1/...
 * its 401, and anything else a 404. No parsing beyond the request line and
 * the Connection field, no time-outs, no limits: a floor, not a server.
 *
 *   floor PORT THREADS LOG     LOG: writev (one writev of the line per
 *                              request), turn (one write of the lines of an
 *                              epoll_wait turn, before that turn's answers),
 *                              none
 *
 * Like the hub: one dual-stack listening socket with TCP_NODELAY and
 * keep-alive probes (idle 15 s, interval 15 s, count 4), a descriptor of it
 * per thread, each thread with its own epoll instance accepting from it; an
 * accepted connection is read at once and served by the thread that took it;
 * a request log line of the hub's shape on standard output.
 *
 * Build: gcc -O2 -pthread -o floor floor.c
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { LOG_NONE, LOG_WRITEV, LOG_TURN };
enum { IN_SIZE = 4096, OUT_SIZE = 2048, EVENTS = 256, ACCEPT_BATCH = 32 };

struct conn {
  int fd;
  int in_len, out_len, out_sent;
  int closing;   /* answer then close: the client sent Connection: close */
  int queued;    /* on this turn's send list */
  int want_out;  /* EPOLLOUT registered: the socket did not take an answer whole */
  char peer[64];
  int peer_len;
  struct conn *next_send;
  char in[IN_SIZE];
  char out[OUT_SIZE];
};

struct worker {
  int epfd, listen_fd;
  time_t second;         /* the second that date and stamp were formatted for */
  char date[29];         /* "Mon, 21 Dec 2026 21:51:04" + " GMT" */
  char stamp[20];        /* "2026/12/21 21:51:04 " (local time, as the hub) */
  char *lines;           /* the turn's log lines */
  size_t lines_len, lines_cap;
  struct conn *send_list;
};

static int log_form;
static char id_prefix[40];  /* "host/XXXXXXXXXX-" */
static size_t id_prefix_len;
static unsigned long request_count;  /* shared: the hub's ids count per process */

static const char OK_HEAD[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: ";
static const char UNAUTH_HEAD[] = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nDate: ";
static const char NOTFOUND_HEAD[] = "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: ";
static const char OK_BODY[] = "{\"status\":\"ok\"}";
static const char UNAUTH_BODY[] = "{\"error\":\"unauthorized\"}";
static const char NOTFOUND_BODY[] = "{\"error\":\"not found\"}";

static void die(const char *what) {
  perror(what);
  exit(1);
}

static void set_int(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) die("setsockopt");
}

/* Formats the Date field and the log stamp once a second. */
static void refresh_clock(struct worker *w) {
  time_t now = time(NULL);
  if (now == w->second) return;
  w->second = now;
  struct tm tm;
  char text[40];
  gmtime_r(&now, &tm);
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  memcpy(w->date, text, sizeof w->date);
  localtime_r(&now, &tm);
  strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
  memcpy(w->stamp, text, sizeof w->stamp);
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

/* The elapsed time as the hub prints it: "4.387µs", "1.204ms", "2.5s". */
static int format_elapsed(char *to, size_t size, double seconds) {
  if (seconds < 1e-3) return snprintf(to, size, "%.3fµs", seconds * 1e6);
  if (seconds < 1) return snprintf(to, size, "%.3fms", seconds * 1e3);
  return snprintf(to, size, "%.3fs", seconds);
}

static void peer_text(struct conn *c, const struct sockaddr_in6 *a) {
  char host[INET6_ADDRSTRLEN];
  const void *bytes = &a->sin6_addr;
  int family = AF_INET6;
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {  /* printed as the hub does: 127.0.0.1 */
    bytes = (const char *)&a->sin6_addr + 12;
    family = AF_INET;
  }
  inet_ntop(family, bytes, host, sizeof host);
  c->peer_len = snprintf(c->peer, sizeof c->peer, family == AF_INET ? "%s:%u" : "[%s]:%u", host,
                         ntohs(a->sin6_port));
}

static void close_conn(struct conn *c) {
  close(c->fd);  /* closing also takes it out of the epoll set */
  free(c);
}

static void want_output(struct worker *w, struct conn *c, int on) {
  struct epoll_event ev = {.events = EPOLLIN | (on ? EPOLLOUT : 0), .data.ptr = c};
  if (epoll_ctl(w->epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) die("epoll_ctl");
  c->want_out = on;
}

/* Sends what is queued; 0 when the connection was closed. */
static int flush_conn(struct worker *w, struct conn *c) {
  while (c->out_sent < c->out_len) {
    ssize_t n = send(c->fd, c->out + c->out_sent, c->out_len - c->out_sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) {
        if (!c->want_out) want_output(w, c, 1);
        return 1;
      }
      close_conn(c);
      return 0;
    }
    c->out_sent += n;
  }
  c->out_len = c->out_sent = 0;
  if (c->want_out) want_output(w, c, 0);
  if (c->closing) {
    close_conn(c);
    return 0;
  }
  return 1;
}

/* Appends one answer for the head at p (head_len bytes) and logs it. */
static void answer(struct worker *w, struct conn *c, const char *p, int head_len, double began) {
  const char *end = p + head_len;
  const char *sp1 = memchr(p, ' ', end - p);
  const char *sp2 = sp1 ? memchr(sp1 + 1, ' ', end - sp1 - 1) : NULL;
  const char *eol = memchr(p, '\r', end - p);
  if (!sp1 || !sp2 || !eol || sp2 > eol) {
    c->closing = 1;  /* not a request line: no answer, just the close */
    return;
  }
  const char *target = sp1 + 1;
  size_t target_len = sp2 - target;
  const char *host = "", *host_end = host;
  for (const char *line = eol + 2; line < end - 2;) {
    const char *next = memmem(line, end - line, "\r\n", 2);
    if (!next) break;
    if (next - line > 5 && strncasecmp(line, "host:", 5) == 0) {
      for (host = line + 5; *host == ' '; host++) {}
      host_end = next;
    } else if (next - line > 11 && strncasecmp(line, "connection:", 11) == 0 &&
               memmem(line + 11, next - line - 11, "close", 5)) {
      c->closing = 1;
    }
    line = next + 2;
  }

  const char *head, *body;
  size_t head_len_c, body_len;
  int status;
  if (target_len == 7 && memcmp(target, "/health", 7) == 0) {
    head = OK_HEAD, head_len_c = sizeof OK_HEAD - 1, body = OK_BODY, body_len = sizeof OK_BODY - 1, status = 200;
  } else if (target_len >= 8 && memcmp(target, "/api/v1/", 8) == 0) {
    head = UNAUTH_HEAD, head_len_c = sizeof UNAUTH_HEAD - 1, body = UNAUTH_BODY;
    body_len = sizeof UNAUTH_BODY - 1, status = 401;
  } else {
    head = NOTFOUND_HEAD, head_len_c = sizeof NOTFOUND_HEAD - 1, body = NOTFOUND_BODY;
    body_len = sizeof NOTFOUND_BODY - 1, status = 404;
  }
  char *o = c->out + c->out_len;
  memcpy(o, head, head_len_c), o += head_len_c;
  memcpy(o, w->date, sizeof w->date), o += sizeof w->date;
  o += sprintf(o, "\r\nContent-Length: %zu\r\n%s\r\n", body_len, c->closing ? "Connection: close\r\n" : "");
  memcpy(o, body, body_len), o += body_len;
  c->out_len = o - c->out;
  if (log_form == LOG_NONE) return;

  /* The hub's two halves: "[id] "request" from peer - " and "status bytesB in elapsed". */
  char first[IN_SIZE + 256], second[64];
  unsigned long id = __atomic_add_fetch(&request_count, 1, __ATOMIC_RELAXED);
  int n1 = snprintf(first, sizeof first, "%.20s[%s%06lu] \"%.*s http://%.*s%.*s %.*s\" from %s - ", w->stamp,
                    id_prefix, id, (int)(sp1 - p), p, (int)(host_end - host), host, (int)target_len, target,
                    (int)(eol - sp2 - 1), sp2 + 1, c->peer);
  if (n1 >= (int)sizeof first) n1 = sizeof first - 1;
  char elapsed[32];
  format_elapsed(elapsed, sizeof elapsed, now_seconds() - began);
  int n2 = snprintf(second, sizeof second, "%d %zuB in %s\n", status, body_len, elapsed);
  if (log_form == LOG_WRITEV) {
    struct iovec iov[2] = {{first, n1}, {second, n2}};
    if (writev(1, iov, 2) < 0) die("writev");
    return;
  }
  if (w->lines_len + n1 + n2 > w->lines_cap) {
    w->lines_cap = (w->lines_len + n1 + n2) * 2;
    if (!(w->lines = realloc(w->lines, w->lines_cap))) die("realloc");
  }
  memcpy(w->lines + w->lines_len, first, n1);
  memcpy(w->lines + w->lines_len + n1, second, n2);
  w->lines_len += n1 + n2;
}

static int answer_heads(struct worker *w, struct conn *c);

/* Reads what is there and answers every whole head; 0 when closed. */
static int serve(struct worker *w, struct conn *c) {
  ssize_t n = recv(c->fd, c->in + c->in_len, IN_SIZE - c->in_len, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN)) {
    close_conn(c);
    return 0;
  }
  if (n < 0) return 1;
  c->in_len += n;
  return answer_heads(w, c);
}

/* Answers the whole heads that were read; 0 when closed. */
static int answer_heads(struct worker *w, struct conn *c) {
  double began = now_seconds();
  int used = 0;
  for (;;) {
    char *end = memmem(c->in + used, c->in_len - used, "\r\n\r\n", 4);
    if (!end) break;
    int head_len = end + 4 - (c->in + used);
    if (c->out_len + 512 > OUT_SIZE) {  /* deep pipelining: send what is there first */
      if (c->out_sent) break;          /* the socket is full; EPOLLOUT resumes the send */
      if (!flush_conn(w, c)) return 0;
      if (c->out_len) break;
    }
    answer(w, c, c->in + used, head_len, began);
    used += head_len;
    if (c->closing) break;
  }
  memmove(c->in, c->in + used, c->in_len - used);
  c->in_len -= used;
  if (c->in_len == IN_SIZE) c->closing = 1;  /* a head too long for the buffer */
  if (c->out_len == 0) {
    if (c->closing) {
      close_conn(c);
      return 0;
    }
    return 1;
  }
  if (log_form == LOG_TURN) {  /* the answer leaves after the turn's lines */
    if (!c->queued) c->queued = 1, c->next_send = w->send_list, w->send_list = c;
    return 1;
  }
  return flush_conn(w, c);
}

static void accept_some(struct worker *w) {
  for (int i = 0; i < ACCEPT_BATCH; i++) {
    struct sockaddr_in6 addr;
    socklen_t len = sizeof addr;
    int fd = accept4(w->listen_fd, (struct sockaddr *)&addr, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  /* EAGAIN: another thread took it, or none is left */
    struct conn *c = calloc(1, sizeof *c);
    if (!c) die("calloc");
    c->fd = fd;
    peer_text(c, &addr);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    if (epoll_ctl(w->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
    serve(w, c);  /* the client sends right after the connect: try at once */
  }
}

static void *run(void *arg) {
  struct worker *w = arg;
  struct epoll_event events[EVENTS];
  for (;;) {
    int n = epoll_wait(w->epfd, events, EVENTS, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    refresh_clock(w);
    for (int i = 0; i < n; i++) {
      struct conn *c = events[i].data.ptr;
      if (!c) {
        accept_some(w);
      } else if (events[i].events & EPOLLOUT) {
        if (flush_conn(w, c) && c->out_len == 0 && c->in_len) answer_heads(w, c);
      } else {
        serve(w, c);
      }
    }
    if (log_form == LOG_TURN) {
      if (w->lines_len && write(1, w->lines, w->lines_len) < 0) die("write");
      w->lines_len = 0;
      for (struct conn *c = w->send_list, *next; c; c = next) {
        next = c->next_send;
        c->queued = 0;
        flush_conn(w, c);
      }
      w->send_list = NULL;
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT THREADS writev|turn|none\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]), threads = atoi(argv[2]);
  if (strcmp(argv[3], "writev") == 0) log_form = LOG_WRITEV;
  else if (strcmp(argv[3], "turn") == 0) log_form = LOG_TURN;
  else if (strcmp(argv[3], "none") == 0) log_form = LOG_NONE;
  else return fprintf(stderr, "unknown log form %s\n", argv[3]), 2;
  if (threads < 1) threads = 1;

  /* An id of the hub's shape: a short host name, ten random letters, a counter. */
  char host[64] = "host";
  gethostname(host, sizeof host);
  host[2] = '\0';
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  srand(time(NULL) ^ getpid());
  id_prefix_len = snprintf(id_prefix, sizeof id_prefix, "%s/", host);
  for (int i = 0; i < 10; i++) id_prefix[id_prefix_len++] = letters[rand() % 62];
  id_prefix[id_prefix_len++] = '-';

  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);  /* accepted sockets inherit these */
  set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, 4);
  struct sockaddr_in6 addr = {.sin6_family = AF_INET6, .sin6_port = htons(port), .sin6_addr = in6addr_any};
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) die("bind");
  if (listen(fd, 4096) != 0) die("listen");

  pthread_t ids[threads];
  for (int i = 0; i < threads; i++) {
    struct worker *w = calloc(1, sizeof *w);
    if (!w) die("calloc");
    w->listen_fd = i == 0 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (w->listen_fd < 0) die("fcntl");
    if ((w->epfd = epoll_create1(EPOLL_CLOEXEC)) < 0) die("epoll_create1");
    /* Level-triggered and exclusive: one thread woken per new connection. */
    struct epoll_event ev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
    if (epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->listen_fd, &ev) != 0) die("epoll_ctl");
    if (pthread_create(&ids[i], NULL, run, w) != 0) die("pthread_create");
  }
  for (int i = 0; i < threads; i++) pthread_join(ids[i], NULL);
  return 0;
}
