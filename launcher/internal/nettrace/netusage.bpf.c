// Counts TCP and UDP payload bytes per process on the socket layer's
// send and receive tracepoints. User space opens and closes the counting
// window by writing the two bounds; an event counts only when its kernel
// time stamp lies inside them, so what arrives before the window opens or
// after it closes is never added.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>

// Only the fields we read; the loader relocates their offsets against the
// running kernel's own type information.
struct sock_common {
  unsigned short skc_family;
} __attribute__((preserve_access_index));

struct sock {
  struct sock_common __sk_common;
  __u16 sk_protocol;
} __attribute__((preserve_access_index));

struct qstr {
  const unsigned char *name;
} __attribute__((preserve_access_index));
struct dentry {
  struct qstr d_name;
} __attribute__((preserve_access_index));
struct path {
  struct dentry *dentry;
} __attribute__((preserve_access_index));
struct file {
  struct path f_path;
} __attribute__((preserve_access_index));
struct mm_struct {
  struct file *exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
  struct mm_struct *mm;
} __attribute__((preserve_access_index));

#define KES_AF_INET 2
#define KES_AF_INET6 10
#define KES_IPPROTO_TCP 6
#define KES_IPPROTO_UDP 17
// A peek leaves the data queued; the read that takes it is counted then.
#define KES_MSG_PEEK 2

struct byte_counts {
  __u64 received;
  __u64 sent;
};

#define KES_MAX_PROCESSES 8192
#define KES_EXE_NAME_BYTES 64

// Per CPU so that busy senders on several cores never contend on one entry.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, KES_MAX_PROCESSES);
  __type(key, __u32);
  __type(value, struct byte_counts);
} counts SEC(".maps");

struct exe_name {
  char name[KES_EXE_NAME_BYTES];
};

// The executable's file name at a process's first counted event, so that a
// program that ends before the window closes is still named.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, KES_MAX_PROCESSES);
  __type(key, __u32);
  __type(value, struct exe_name);
} names SEC(".maps");

// Monotonic nanoseconds; 0 start means the window has not opened yet.
volatile __u64 window_start_ns = 0;
volatile __u64 window_end_ns = ~0ULL;

static __always_inline int counted_socket(struct sock *sk) {
  if (!sk) return 0;
  // The tracepoint hands over a typed kernel pointer: plain loads, no
  // helper calls, on every packet's path.
  unsigned short family = sk->__sk_common.skc_family;
  __u16 protocol = sk->sk_protocol;
  if (family != KES_AF_INET && family != KES_AF_INET6) return 0;
  return protocol == KES_IPPROTO_TCP || protocol == KES_IPPROTO_UDP;
}

static __always_inline void remember_name(__u32 pid) {
  if (bpf_map_lookup_elem(&names, &pid)) return;
  struct exe_name n = {};
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  const unsigned char *name = BPF_CORE_READ(task, mm, exe_file, f_path.dentry, d_name.name);
  // Kernel threads have no executable; user space names them.
  if (!name || bpf_probe_read_kernel_str(n.name, sizeof n.name, name) <= 0) return;
  bpf_map_update_elem(&names, &pid, &n, BPF_NOEXIST);
}

static __always_inline void add(struct sock *sk, int bytes, int sent) {
  if (bytes <= 0 || !counted_socket(sk)) return;
  __u64 start = window_start_ns;
  if (start == 0) return;
  __u64 now = bpf_ktime_get_ns();
  if (now < start || now > window_end_ns) return;
  __u32 pid = bpf_get_current_pid_tgid() >> 32;
  struct byte_counts *c = bpf_map_lookup_elem(&counts, &pid);
  if (!c) {
    remember_name(pid);
    struct byte_counts zero = {};
    bpf_map_update_elem(&counts, &pid, &zero, BPF_NOEXIST);
    c = bpf_map_lookup_elem(&counts, &pid);
    if (!c) return;
  }
  // This CPU's own copy: no other writer can race with us here.
  if (sent)
    c->sent += (__u64)bytes;
  else
    c->received += (__u64)bytes;
}

SEC("tp_btf/sock_send_length")
int BPF_PROG(kes_usage_send, struct sock *sk, int ret, int flags) {
  add(sk, ret, 1);
  return 0;
}

SEC("tp_btf/sock_recv_length")
int BPF_PROG(kes_usage_recv, struct sock *sk, int ret, int flags) {
  if (flags & KES_MSG_PEEK) return 0;
  add(sk, ret, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
