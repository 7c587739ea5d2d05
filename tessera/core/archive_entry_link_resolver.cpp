// The hard-link resolver: a table of files seen with more than one link,
// keyed by device and inode, that rewrites or holds back entries so that
// each output format gets its links the way it stores them.
#include <climits>
#include <cstdlib>
#include <memory>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"
#include "archive_private.h"

using namespace tessera;

namespace {

struct link_node {
  link_node* next = nullptr;
  link_node* previous = nullptr;
  int links_left = 0;
  unsigned int hash = 0;
  archive_entry_ptr canonical;  // a clone of the first link seen
  archive_entry_ptr deferred;   // an entry held back (new cpio only)
};
using node_ptr = std::unique_ptr<link_node>;
using bucket_array = std::unique_ptr<link_node*[], free_delete>;

constexpr unsigned int initial_bucket_count = 1024;

bucket_array make_buckets(unsigned int count) {
  return bucket_array(
      static_cast<link_node**>(std::calloc(count, sizeof(link_node*))));
}

unsigned int entry_hash(const archive_entry* e) {
  return static_cast<unsigned int>(archive_entry_dev(e)) ^
         static_cast<unsigned int>(archive_entry_ino64(e) & 0xffffffffu);
}

}  // namespace

struct link_resolver {
  // Nodes are chained through their raw links and owned by the table; a
  // node taken out moves to `spare`, which keeps it alive (so that the
  // caller can still use what it handed out) until the next lookup or take.
  bucket_array buckets;
  node_ptr spare;
  int pending_count = 0;
  unsigned int bucket_count = 0;
  int strategy = LINK_MODE_TAR;

  link_resolver() = default;
  link_resolver(const link_resolver&) = delete;
  link_resolver& operator=(const link_resolver&) = delete;
  ~link_resolver() {
    while (take_any() != nullptr) {
    }
    spare.reset();
  }

  void unlink(link_node* node, unsigned int bucket) {
    if (node->previous != nullptr)
      node->previous->next = node->next;
    else
      buckets[bucket] = node->next;
    if (node->next != nullptr) node->next->previous = node->previous;
    node->next = node->previous = nullptr;
    --pending_count;
    spare.reset(node);
  }

  // The node of e's inode, with one more link counted; it leaves the table
  // (becoming the spare) when no further link is expected.
  link_node* find(const archive_entry* e) {
    spare.reset();
    if (!buckets) return nullptr;
    const unsigned int hash = entry_hash(e);
    const unsigned int bucket = hash % bucket_count;
    const dev_t dev = archive_entry_dev(e);
    const uint64_t ino = archive_entry_ino64(e);
    for (link_node* node = buckets[bucket]; node != nullptr;
         node = node->next) {
      if (node->hash != hash ||
          archive_entry_dev(node->canonical.get()) != dev ||
          archive_entry_ino64(node->canonical.get()) != ino)
        continue;
      --node->links_left;
      if (node->links_left > 0) return node;
      unlink(node, bucket);
      return node;
    }
    return nullptr;
  }

  // Any node still in the table, taken out as the spare; none when empty.
  link_node* take_any() {
    spare.reset();
    if (!buckets) return nullptr;
    for (unsigned int i = 0; i < bucket_count; ++i)
      if (buckets[i] != nullptr) {
        link_node* node = buckets[i];
        unlink(node, i);
        return node;
      }
    return nullptr;
  }

  // Doubles the table; on allocation failure it keeps its size.
  void grow() {
    if (bucket_count > UINT_MAX / 2) return;
    const unsigned int new_count = bucket_count * 2;
    bucket_array fresh = make_buckets(new_count);
    if (!fresh) return;
    for (unsigned int i = 0; i < bucket_count; ++i) {
      while (buckets[i] != nullptr) {
        link_node* node = buckets[i];
        buckets[i] = node->next;
        const unsigned int b = node->hash % new_count;
        node->previous = nullptr;
        node->next = fresh[b];
        if (node->next != nullptr) node->next->previous = node;
        fresh[b] = node;
      }
    }
    buckets = std::move(fresh);
    bucket_count = new_count;
  }

  // A new node for e's inode; none (and nothing inserted) when memory is
  // exhausted.
  link_node* insert(archive_entry* e) {
    if (!buckets) return nullptr;
    auto node = try_make_unique<link_node>();
    if (!node) return nullptr;
    node->canonical.reset(archive_entry_clone(e));
    if (!node->canonical) return nullptr;
    if (static_cast<unsigned int>(pending_count) > 2u * bucket_count) grow();
    node->hash = entry_hash(e);
    node->links_left = static_cast<int>(archive_entry_nlink(e)) - 1;
    const unsigned int b = node->hash % bucket_count;
    link_node* raw = node.release();
    raw->next = buckets[b];
    if (raw->next != nullptr) raw->next->previous = raw;
    buckets[b] = raw;
    ++pending_count;
    return raw;
  }
};

namespace {

// The link is written without data, pointing at the first link's path.
void make_link_to(archive_entry* e, link_node* node, bool drop_size) {
  if (drop_size) archive_entry_unset_size(e);
  archive_entry_copy_hardlink(e, archive_entry_pathname(node->canonical.get()));
}

}  // namespace

link_resolver* archive_entry_linkresolver_new(void) {
  auto r = try_make_unique<link_resolver>();
  if (!r) return nullptr;
  r->buckets = make_buckets(initial_bucket_count);
  if (!r->buckets) return nullptr;
  r->bucket_count = initial_bucket_count;
  return r.release();
}

void archive_entry_linkresolver_set_strategy(link_resolver* r,
                                             int format_code) {
  switch (format_code & FMT_FAMILY_MASK) {
  case FMT_MTREE: r->strategy = LINK_MODE_MTREE; break;
  // Zip has no link entries: every link is stored as a file of its own, as
  // Info-ZIP stores them, or the later names would come out empty.
  case FMT_ZIP: r->strategy = LINK_MODE_OLD_CPIO; break;
  case FMT_CPIO:
    r->strategy = (format_code == FMT_CPIO_NEWC || format_code == FMT_CPIO_CRC)
                      ? LINK_MODE_NEW_CPIO
                      : LINK_MODE_OLD_CPIO;
    break;
  default: r->strategy = LINK_MODE_TAR; break;
  }
}

void archive_entry_linkify(link_resolver* r, archive_entry** e,
                           archive_entry** f) {
  *f = nullptr;
  if (*e == nullptr) {
    // End of input: flush what new cpio still holds back, one per call.
    link_node* node = r->take_any();
    if (node != nullptr) *e = node->deferred.release();
    return;
  }
  const mode_t type = archive_entry_filetype(*e);
  if (archive_entry_nlink(*e) == 1 || type == AE_IFDIR || type == AE_IFBLK ||
      type == AE_IFCHR)
    return;

  switch (r->strategy) {
  case LINK_MODE_TAR:
  case LINK_MODE_MTREE: {
    link_node* node = r->find(*e);
    if (node != nullptr)
      make_link_to(*e, node, r->strategy == LINK_MODE_TAR);
    else
      r->insert(*e);
    return;
  }
  case LINK_MODE_NEW_CPIO: {
    link_node* node = r->find(*e);
    if (node == nullptr) {
      node = r->insert(*e);
      if (node == nullptr) return;  // no memory: written unchanged
      node->deferred.reset(*e);
      *e = nullptr;
      return;
    }
    // Hold the new link back and write the previous one without data.
    archive_entry* incoming = *e;
    *e = node->deferred.release();
    node->deferred.reset(incoming);
    if (*e != nullptr) make_link_to(*e, node, true);
    // A node that left the table is freed on the next call, so its held
    // entry must go out now; with a link count of 0 that happens below 0.
    if (node->links_left <= 0) *f = node->deferred.release();
    return;
  }
  default: return;  // old cpio: every link keeps its own data
  }
}

unsigned int tessera::__archive_entry_linkresolver_bucket_count(
    const link_resolver* r) {
  return r->bucket_count;
}

void archive_entry_linkresolver_free(link_resolver* r) {
  std::unique_ptr<link_resolver> owned(r);
}
