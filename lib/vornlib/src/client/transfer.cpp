#include "transfer.h"

#include <algorithm>
#include <cstring>

#include "base/walled.h"
#include "multi.h"

namespace vornlib::http {

namespace {

// What a write or header callback returns to fail its transfer.
constexpr std::size_t kWriteFailed = CURL_WRITEFUNC_ERROR;

}  // namespace

Outgoing::~Outgoing() {
  if (header_list) curl_slist_free_all(header_list);
}

Transfer::~Transfer() {
  if (easy) core->easies.give_back(easy, *request);
}

HttpError Transfer::ended_by(std::string cause) const {
  if (head_ready) return http_failure(HttpError::Kind::Body, std::nullopt, std::move(cause));
  HttpError error = http_failure(HttpError::Kind::Request, url(), std::move(cause));
  error.sent = request_sent() || handed_whole;
  return error;
}

bool Transfer::request_sent() const {
  // The head counts in the request size, the body in the upload size.
  long head = 0;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &head);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  std::size_t body_size = body ? body->size() : 0;
  return head > 0 && static_cast<std::size_t>(uploaded) >= body_size;
}

bool Transfer::may_hold_head() const {
  if (streaming) return false;
  auto length = head::plain_length(head.headers);
  return length && *length <= core->settings.stream_buffer_limit;
}

void Transfer::release_head() {
  if (!holding_head) return;
  holding_head = false;
  announce_head();
}

void Transfer::announce_head() {
  if (head_ready) return;
  head_ready = true;
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  // Kept only when it is another: a copy costs an allocation at every request.
  if (effective != nullptr && url() != effective) effective_url = effective;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  head.status = static_cast<std::uint16_t>(code);
  head_waiter.complete(core->strand, HeadResult(true));
}

void Transfer::fail(HttpError error) {
  done = true;
  if (!failure) failure = std::move(error);
  if (!head_ready) {
    head_waiter.complete(core->strand, HeadResult(*failure));
  }
  deliver();
}

// Hands the next piece (or the end, or the failure) to a waiting reader, and lets a
// paused transfer go on once the reader has caught up.
void Transfer::deliver() {
  if (!chunk_waiter) return;
  if (!pending.empty()) {
    std::string piece = std::move(pending.front());
    pending.pop_front();
    pending_bytes -= piece.size();
    chunk_waiter.complete(core->strand, ChunkResult(std::optional<std::string>(std::move(piece))));
    if (paused && in_multi && pending_bytes <= core->settings.stream_buffer_limit / 2) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
      // Resuming hands curl's held bytes to on_write at once, which may fail.
      if (callback_failure) abort(base::exception_text(callback_failure));
      core->restart_soon();
    }
    return;
  }
  if (!done) return;
  if (failure) {
    chunk_waiter.complete(core->strand, ChunkResult(*failure));
  } else {
    chunk_waiter.complete(core->strand, ChunkResult(std::optional<std::string>()));
  }
}

void Transfer::abort(std::string cause) {
  if (done) return;
  auto keep = shared_from_this();
  if (in_multi) {
    curl_multi_remove_handle(core->multi, easy);
    core->active.erase(easy);
    in_multi = false;
    core->restart_soon();
  }
  release_head();
  if (head_ready) {
    fail(http_failure(HttpError::Kind::Body, std::nullopt, cause));
  } else {
    fail(http_failure(HttpError::Kind::Request, url(), cause));
  }
}

void Transfer::release_waiters(
    std::vector<asio::any_completion_handler<void(HeadResult)>>& heads,
    std::vector<asio::any_completion_handler<void(ChunkResult)>>& chunks) {
  if (head_waiter) heads.push_back(std::move(head_waiter.handler));
  if (chunk_waiter) chunks.push_back(std::move(chunk_waiter.handler));
  head_waiter.work.reset();
  chunk_waiter.work.reset();
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  return base::walled(t->callback_failure, kWriteFailed, [&] {
    base::fault_point::pass("http header");
    return take_header(t, std::string_view(data, size * n));
  });
}

size_t Transfer::take_header(Transfer* t, std::string_view line) {
  const size_t taken = line.size();
  t->last_activity = Clock::now();
  if (t->head_ready || t->holding_head) return taken;  // trailers
  switch (head::take_line(t->head, line)) {
    case head::Line::Status:
      t->answered = true;
      return taken;
    case head::Line::Field:
      return taken;
    case head::Line::End:
      break;
  }
  // The end of one reply's head: the final one unless curl is going to follow it.
  const head::Ending ending = head::ending(t->head);
  if (ending == head::Ending::Redirect) {
    long redirects = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
    char* current = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
    // Past the limit curl follows nothing and fails on its own.
    if (redirects < t->core->settings.max_redirects) {
      t->refused = head::refused_redirect(current ? current : t->url(), *head::location(t->head),
                                          t->sensitive);
      // Stops the transfer before curl follows (a short count is a write error).
      if (t->refused) return 0;
    }
  }
  if (ending == head::Ending::Final) {
    if (t->may_hold_head()) {
      t->holding_head = true;
    } else {
      t->announce_head();
    }
  }
  return taken;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  return base::walled(t->callback_failure, kWriteFailed, [&] {
    base::fault_point::pass("http body");
    return take_body(t, data, size * n);
  });
}

size_t Transfer::take_body(Transfer* t, char* data, size_t bytes) {
  t->last_activity = Clock::now();
  // More than the head announced: hold nothing back beyond the stream buffer.
  if (t->holding_head && t->pending_bytes + bytes > t->core->settings.stream_buffer_limit) {
    t->release_head();
  }
  if (!t->holding_head) t->announce_head();
  if (!t->pending.empty() && t->pending_bytes + bytes > t->core->settings.stream_buffer_limit) {
    // The reader is behind: curl keeps these bytes and offers them again on resume.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pending.emplace_back(data, bytes);
  t->pending_bytes += bytes;
  t->deliver();
  return bytes;
}

size_t Transfer::on_read(char* buffer, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  return base::walled(t->callback_failure, size_t{CURL_READFUNC_ABORT}, [&] {
    base::fault_point::pass("http upload");
    return give_body(t, buffer, size * n);
  });
}

size_t Transfer::give_body(Transfer* t, char* buffer, size_t room) {
  std::size_t count = std::min(room, t->body->size() - t->handed);
  std::memcpy(buffer, t->body->data() + t->handed, count);
  t->handed += count;
  if (t->handed == t->body->size()) t->handed_whole = true;
  return count;
}

int Transfer::on_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  return base::walled(t->callback_failure, CURL_SEEKFUNC_FAIL, [&] {
    base::fault_point::pass("http rewind");
    return rewind(t, offset, origin);
  });
}

int Transfer::rewind(Transfer* t, curl_off_t offset, int origin) {
  // A rewind after an answer sends the body on as a redirect asks; one without any is
  // the resend of a request that may have arrived.
  if (!t->answered) {
    t->resend_refused = true;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_FAIL;
  t->handed = 0;
  t->handed_whole = false;
  t->answered = false;
  return CURL_SEEKFUNC_OK;
}

int Transfer::on_progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  // Any value but 0 aborts the transfer.
  return base::walled(t->callback_failure, 1, [&] {
    base::fault_point::pass("http progress");
    t->note_progress(dlnow, ulnow);
    return 0;
  });
}

void Transfer::note_progress(curl_off_t dlnow, curl_off_t ulnow) {
  if (dlnow != seen_down || ulnow != seen_up) {
    seen_down = dlnow;
    seen_up = ulnow;
    last_activity = Clock::now();
  }
}

}  // namespace vornlib::http
