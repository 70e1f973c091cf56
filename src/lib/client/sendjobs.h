// The send queue: files waiting to be posted to message servers, recorded as
// jobs in one SQLite database per queue name below the identity folder
// ("queues"/<name>). Delivery acknowledgements are queued here, one queue per
// contact, and SendQueuedJobs posts them.
//
// No lock of the process guards a queue: every operation opens the database,
// works, and closes it, and SQLite's file locking (busy time-out 5000 ms)
// orders concurrent writers, threads and processes alike.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/client/context.h"
#include "lib/client/server.h"
#include "lib/sqlitedb.h"
#include "lib/error.h"
#include "lib/util/time.h"

namespace vesk::client {

// State of a job, stored as an integer in the `status` column.
enum SendStatus : int64_t {
  SendStatusPending = 0,
  SendStatusSent = 1,
  SendStatusFailed = 2,
};

// One job. PushSendJob reads Queue, File, Servers and Timeout only; the rest
// is the bookkeeping a sender keeps in the row.
struct SendJob {
  std::string Queue;            // the queue file's name; for acknowledgements the contact's Uid
  std::string File;             // path of the file whose octets are posted
  std::vector<Server> Servers;  // where the file may go, in order of preference
  int64_t Timeout = 0;          // seconds allowed for sending from InsertedAt; 0 = no limit
  int64_t ID = 0;
  Time InsertedAt;
  SendStatus Status = SendStatusPending;
  std::optional<Time> SentAt;
  std::vector<int64_t> Retries;                 // attempts per server, in the order of Servers
  std::optional<int64_t> SuccessfulServer;      // index into Servers of the one that took the file
};

// The creating statement of table `queue`.
extern const char* const kCreateQueueTable;
// The insert statement of PushSendJob.
extern const char* const kInsertQueueJob;

// The database of queue `queue`: Folders::Queue.
std::string sendQueueDbPath(const Folders& folders, const std::string& queue);

// Makes the folder (0700) and an empty file when missing, opens the database
// and creates table `queue` if needed. The caller owns the handle.
Result<SqliteDb> openOrCreateSendQueue(const std::string& dbPath);

// Appends one pending job to the queue job.Queue of the identity's
// folders: servers written without their secrets, one 0 retry per server.
// Nothing is added on failure; the job's file is left to the caller.
Status PushSendJob(const Folders& folders, const SendJob& job);

// True when queue `queue` of the identity holds a job (in any state) for
// `file`; false also when the queue does not exist or cannot be read.
bool HasSendJobFor(const Folders& folders, const std::string& queue, const std::string& file);

// The JSON array stored in `servers`: each record in its JSON form without
// `password` and without the private halves of `user_kp` and `manager_kp`.
Result<std::string> serversToQueueJson(const std::vector<Server>& servers);

// Number of failed rounds after which a job is given up; user messages are never.
inline constexpr int64_t kMaxSendRounds = 5;

// Outbox files of user messages (queued when their server could not be
// reached) start with this; acknowledgements with "ack_".
inline constexpr const char* kQueuedMessagePrefix = "msg_";
// Age after which a queued user message is reported, unless the setting
// "queued_message_max_age" (seconds) says otherwise: 7 days.
inline constexpr int64_t kDefaultQueuedMessageMaxAge = 7 * 24 * 3600;

// Whether the job posts a user message (rather than an acknowledgement).
bool IsQueuedUserMessage(const SendJob& job);
// Seconds after its insertion before a queued user message is tried again,
// once it has failed `rounds` rounds: 0, then 30, 90, 210, ... with steps
// doubling up to an hour.
int64_t QueuedMessageBackoff(int64_t rounds);

// A queued user message that a run posted.
struct PostedMessage {
  std::string Queue;        // the contact's Uid
  std::string UuidAck;      // the server's acknowledgement
  std::string MessageUuid;  // the stored copy's status uuid, when the queued file names it
  // The copy is on the server: no queued file of its uuid waits (a file's
  // chunks share one), and this is the last of them posted in the run.
  bool Whole = false;
};

// The status uuids of the user messages still waiting in one queue (those
// whose queued file is named by it).
Result<std::set<std::string>> PendingMessageUuids(const Folders& folders, const std::string& queue);

// The user messages still waiting in one queue, oldest first (none when the
// queue does not exist).
Result<std::vector<SendJob>> QueuedUserMessages(const Folders& folders, const std::string& queue);
// The status uuid of the stored copy a queued message's file is named by
// ("msg_<uuid>", or "msg_<uuid>.<index>" for a chunk of a file); empty when
// it names none.
std::string QueuedMessageUuid(const SendJob& job);

// A queued user message that every server refused in this run, with the
// last refusal in words.
struct RefusedMessage {
  std::string Queue;  // the contact's Uid
  Error Why;
  bool GivenUp = false;  // every refusal was one no later run mends: marked failed, never posted
};

// What one SendQueuedJobs run did.
struct SendQueueReport {
  int64_t Sent = 0;    // jobs posted and marked sent
  int64_t Retry = 0;   // jobs that failed this round and stay pending
  int64_t Failed = 0;  // jobs given up in this run (status 2)
  // Failures that did not stop the run: queues that could not be read, rows
  // that could not be updated. Job attempts that fail are counted, not listed.
  std::vector<Error> Errors;
  std::vector<PostedMessage> Posted;  // user messages posted in this run
  std::vector<RefusedMessage> Refused;  // user messages tried in this run and still waiting
  std::vector<SendJob> Stale;         // user messages still pending after the configured age
};

// Posts every pending job of every queue of the context's identity folder.
// For each job, each listed server in order: take its complete record from the
// identity's server store, fetch its key from "/id" when unknown, seal
// the job's file for it, post it, and open the answer; every attempt adds one
// to that server's counter in `retries`. The first answer that opens marks the
// job sent (status, sent_at, successful_server) and removes the file. A job
// whose servers all failed kMaxSendRounds rounds, whose file is gone, which has
// no server, or whose Timeout has passed, becomes failed; a user message
// instead stays pending, tried again after QueuedMessageBackoff. A job that
// every server refused for a reason no later run mends (refusal.h Mendable)
// becomes failed at once, a user message too (RefusedMessage::GivenUp). Each queue is
// locked across processes while it is worked on, so no job is posted twice. Fails only when the
// queues folder cannot be listed; a missing folder means nothing to send.
// Within a queue, a user message waits behind an earlier one still pending,
// so the contact reads them in the order they were written.
// Runs on the caller's thread; needs the in-memory password.
Result<SendQueueReport> SendQueuedJobs(const Context& ctx);

// SendQueuedJobs for one queue (a contact's Uid), the user messages' back-off
// waived: the user sending to that contact now is as good as a retry. These
// tries count no round of the back-off.
Result<SendQueueReport> SendContactQueue(const Context& ctx, const std::string& queue);

// The user's say over queued user messages of one queue (a contact's Uid),
// acknowledgements left alone; each returns how many messages it changed.
// Drop: marked failed and their outbox files removed; they are never posted.
Result<int64_t> DropQueuedMessages(const Folders& folders, const std::string& queue);
// Retry: counted as new (no failed rounds, queued now), so the next
// SendQueuedJobs tries them at once and their age starts again.
Result<int64_t> RetryQueuedMessages(const Folders& folders, const std::string& queue);

}  // namespace vesk::client
