/* A delayed link for the test beds, without netem: every packet that the
 * namespace's rule puts on netfilter queue QUEUE (iptables -j NFQUEUE) is held
 * here for HOLD_US microseconds after it arrived, then accepted. Each pass
 * accepts all packets that are due with one batch verdict (the kernel accepts
 * every queued packet up to the id given). Only the packets' metadata comes
 * up; their contents stay in the kernel.
 *
 *   netns_hold HOLD_US [QUEUE]
 *
 * It binds the queue, then goes into the background and returns status 0, so
 * that a rule added after it finds its queue taken. Run it in the namespace
 * whose queue it serves (ip netns exec NS netns_hold ...). It speaks raw
 * nfnetlink, so it needs no library. SIGINT and SIGTERM accept what is held
 * and end it; when it is killed, the kernel drops what was held.
 *
 * The arrival time is the time this process read the packet (50-160 us after
 * it came in, on a busy machine), so a packet is held a little longer than
 * asked, never shorter. The packet's own time stamp (NFQA_TIMESTAMP) is no
 * better: the system stamps packets only while some socket asks for stamps,
 * and a TCP segment that crossed the veth can carry its sender's stamp,
 * taken before the sender's shaper queued it; with it a 50 ms round trip
 * read 49.9 ms.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define RING 65536u /* packets held at most; the kernel's queue is as long */

static int64_t now_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static uint16_t queue_num;
static volatile sig_atomic_t stop;
static void on_stop(int sig) {
  (void)sig;
  stop = 1;
}

/* One nfnetlink message to the queue subsystem, with up to two attributes. */
struct request {
  struct nlmsghdr nlh;
  struct nfgenmsg nfg;
  char attrs[64];
};

static void add_attr(struct request* r, uint16_t type, const void* data, uint16_t len) {
  struct nlattr* a = (struct nlattr*)((char*)r + NLMSG_ALIGN(r->nlh.nlmsg_len));
  a->nla_type = type;
  a->nla_len = (uint16_t)(NLA_HDRLEN + len);
  memcpy((char*)a + NLA_HDRLEN, data, len);
  r->nlh.nlmsg_len = NLMSG_ALIGN(r->nlh.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

static void start_request(struct request* r, uint8_t msg, uint16_t flags) {
  static uint32_t seq;
  memset(r, 0, sizeof *r);
  r->nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct nfgenmsg));
  r->nlh.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | msg;
  r->nlh.nlmsg_flags = NLM_F_REQUEST | flags;
  r->nlh.nlmsg_seq = ++seq;
  r->nfg.nfgen_family = AF_UNSPEC;
  r->nfg.version = NFNETLINK_V0;
  r->nfg.res_id = htons(queue_num);
}

/* Sends a configuration request and waits for its acknowledgement. */
static int configure(int fd, struct request* r) {
  if (send(fd, r, r->nlh.nlmsg_len, 0) < 0) {
    perror("netns_hold: send()");
    return -1;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      perror("netns_hold: recv()");
      return -1;
    }
    for (struct nlmsghdr* h = (struct nlmsghdr*)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != r->nlh.nlmsg_seq) continue;
      const struct nlmsgerr* e = NLMSG_DATA(h);
      if (e->error == 0) return 0;
      errno = -e->error;
      perror("netns_hold: queue configuration");
      return -1;
    }
  }
}

/* Accepts every queued packet up to and including `id`. */
static void accept_up_to(int fd, uint32_t id) {
  struct request r;
  start_request(&r, NFQNL_MSG_VERDICT_BATCH, 0);
  struct nfqnl_msg_verdict_hdr v = {htonl(NF_ACCEPT), htonl(id)};
  add_attr(&r, NFQA_VERDICT_HDR, &v, sizeof v);
  while (send(fd, &r, r.nlh.nlmsg_len, 0) < 0 && errno == EINTR) {
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: netns_hold HOLD_US [QUEUE]\n");
    return 2;
  }
  const int64_t hold = atoll(argv[1]) * 1000;
  queue_num = (uint16_t)(argc == 3 ? atoi(argv[2]) : 0);
  if (hold < 0) {
    fprintf(stderr, "netns_hold: HOLD_US must not be negative\n");
    return 2;
  }

  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) {
    perror("netns_hold: socket()");
    return 1;
  }
  /* Room for every packet the queue may hold: a packet whose message finds
   * the socket full is dropped by the kernel. */
  int size = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct sockaddr_nl local = {.nl_family = AF_NETLINK};
  if (bind(fd, (struct sockaddr*)&local, sizeof local) < 0) {
    perror("netns_hold: bind()");
    return 1;
  }

  struct request r;
  start_request(&r, NFQNL_MSG_CONFIG, NLM_F_ACK);
  struct nfqnl_msg_config_cmd cmd = {.command = NFQNL_CFG_CMD_BIND, .pf = htons(AF_INET)};
  add_attr(&r, NFQA_CFG_CMD, &cmd, sizeof cmd);
  if (configure(fd, &r) < 0) return 1;
  start_request(&r, NFQNL_MSG_CONFIG, NLM_F_ACK);
  struct nfqnl_msg_config_params params = {.copy_range = htonl(0), .copy_mode = NFQNL_COPY_META};
  add_attr(&r, NFQA_CFG_PARAMS, &params, sizeof params);
  uint32_t maxlen = htonl(RING);
  add_attr(&r, NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen);
  if (configure(fd, &r) < 0) return 1;

  /* Bound: into the background, the caller's status says so. */
  pid_t child = fork();
  if (child < 0) {
    perror("netns_hold: fork()");
    return 1;
  }
  if (child > 0) return 0;
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  prctl(PR_SET_TIMERSLACK, 1UL); /* wake-ups within a microsecond */
  struct sigaction act = {.sa_handler = on_stop};
  sigaction(SIGINT, &act, NULL);
  sigaction(SIGTERM, &act, NULL);
  /* The stop signals come in only while it waits (ppoll), so none is missed. */
  sigset_t stops, waiting;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) return 1;

  static uint32_t ids[RING];
  static int64_t due[RING]; /* CLOCK_MONOTONIC, ns */
  uint32_t head = 0, tail = 0;  /* held: [head, tail) */
  int64_t last_due = 0;
  static char buf[1 << 16];
  while (!stop) {
    /* Everything that has arrived. */
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        if (errno == ENOBUFS) continue; /* the kernel dropped some; go on */
        goto out;
      }
      const int64_t mono = now_ns(CLOCK_MONOTONIC);
      for (struct nlmsghdr* h = (struct nlmsghdr*)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
        if ((h->nlmsg_type & 0xff) != NFQNL_MSG_PACKET || (h->nlmsg_type >> 8) != NFNL_SUBSYS_QUEUE) continue;
        const char* p = (const char*)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct nfgenmsg));
        const char* end = (const char*)h + h->nlmsg_len;
        int have_id = 0;
        uint32_t id = 0;
        const int64_t arrived = mono;
        while (p + NLA_HDRLEN <= end) {
          const struct nlattr* a = (const struct nlattr*)p;
          if (a->nla_len < NLA_HDRLEN || p + a->nla_len > end) break;
          const void* data = p + NLA_HDRLEN;
          const uint16_t type = a->nla_type & NLA_TYPE_MASK;
          if (type == NFQA_PACKET_HDR && a->nla_len >= NLA_HDRLEN + sizeof(struct nfqnl_msg_packet_hdr)) {
            struct nfqnl_msg_packet_hdr ph;
            memcpy(&ph, data, sizeof ph);
            id = ntohl(ph.packet_id);
            have_id = 1;
          }
          p += NLA_ALIGN(a->nla_len);
        }
        if (!have_id) continue;
        if (tail - head == RING) { /* full: what is held goes early */
          accept_up_to(fd, ids[(tail - 1) % RING]);
          head = tail;
        }
        int64_t d = arrived + hold;
        if (d < last_due) d = last_due; /* in order, as a link keeps them */
        last_due = d;
        ids[tail % RING] = id;
        due[tail % RING] = d;
        ++tail;
      }
    }
    /* One verdict for all that are due. */
    const int64_t now = now_ns(CLOCK_MONOTONIC);
    uint32_t last = head;
    while (last != tail && due[last % RING] <= now) ++last;
    if (last != head) {
      accept_up_to(fd, ids[(last - 1) % RING]);
      head = last;
    }
    /* Until the next is due, or something arrives. */
    struct pollfd pfd = {.fd = fd, .events = POLLIN};
    if (head == tail) {
      ppoll(&pfd, 1, NULL, &waiting);
    } else {
      int64_t wait = due[head % RING] - now_ns(CLOCK_MONOTONIC);
      if (wait < 0) wait = 0;
      struct timespec ts = {wait / 1000000000, wait % 1000000000};
      ppoll(&pfd, 1, &ts, &waiting);
    }
  }
out:
  if (head != tail) accept_up_to(fd, ids[(tail - 1) % RING]);
  return 0;
}
