/*
 * Reads a form body piece by piece into a ReceivedForm, sending an uploaded file to disk instead
 * of memory. The caller feeds pieces while feed() returns true, calls finish() at the end of the
 * body and take() last. For multipart bodies the parser's callbacks switch into_ between nothing,
 * text and file; other bodies gather in plain_ and are decoded by finish(). A callback ends the
 * reading by recording its state and throwing Stop, which feed() turns into false. The temporary
 * file belongs to the reader until end_part() hands it to a ReceivedFile, which deletes it when
 * destroyed.
 */
#include "http/form.hpp"

#include "core/random.hpp"
#include "http/types.hpp"
#include "platform/files.hpp"
#include "platform/output_file.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace ombrix::http {

namespace fs = std::filesystem;

namespace {

// The file's writing to the disk is started every so many bytes, so that the
// flush that makes it durable waits only for the last of them.
constexpr std::uint64_t kWritebackStep = 8u << 20;

// An empty path means that no file is owned. Errors are dropped because destructors call this.
void remove_quietly(const fs::path& path) noexcept {
  if (path.empty()) return;
  std::error_code ec;
  platform::remove_path(path, ec);
}

}  // namespace

std::uint64_t FormRules::body_bound(bool multipart) const {
  if (!multipart) return plain_body_limit;
  // A file limit of 1000 and two fields of 100 give 1200 plus the framing allowance.
  std::uint64_t bound = kFramingAllowance + (file ? file->limit : 0);
  for (const auto& f : fields) bound += f.limit;
  return bound;
}

// ---------------------------------------------------------------- ReceivedFile

ReceivedFile::~ReceivedFile() { remove_quietly(path_); }

ReceivedFile::ReceivedFile(ReceivedFile&& other) noexcept
    : client_name_(std::move(other.client_name_)), path_(std::move(other.path_)), size_(other.size_) {
  // A moved-from path has an unspecified value; clearing it keeps the source's destructor from
  // deleting the file that now belongs to this object.
  other.path_.clear();
}

// Only these two ends throw. For a size limit or a refused file it returns normally, so callers
// must look at `end` themselves.
void ReceivedForm::rethrow_failure() const {
  if (end == End::malformed) throw HttpError(400, "Formulaire invalide : " + reason);
  if (end == End::failed && failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- FormReader

FormReader::FormReader(const FormRules& rules, std::string_view content_type, ByteBudget* budget)
    : rules_(rules), budget_(budget) {
  if (auto boundary = multipart_boundary(content_type)) {
    form_.multipart = true;
    // The callbacks capture this, so the reader has to stay at the same address while the parser
    // exists.
    parser_ = std::make_unique<MultipartParser>(
        *boundary, MultipartParser::Callbacks{[this](const MultipartPart& p) { begin_part(p); },
                                              [this](std::string_view d) { part_data(d); }, [this] { end_part(); }});
    return;
  }
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  // 33 is the literal's length. It is compared first because std::equal reads as many characters
  // from the literal as `type` has. Only the received side is lowered, the literal being lower
  // case already.
  urlencoded_ = type.size() == 33 && std::equal(type.begin(), type.end(), "application/x-www-form-urlencoded",
                                                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

FormReader::~FormReader() { drop_file(); }

bool FormReader::wants_body() const { return form_.multipart || rules_.plain_body_limit > 0; }

bool FormReader::feed(std::string_view piece) {
  if (stopped_) return false;
  if (!form_.multipart) {
    // Tested before appending, so plain_ never passes the limit: with a limit of 100 and 90 bytes
    // held, a piece of 10 fits and one of 11 ends the reading.
    if (plain_.size() + piece.size() > rules_.plain_body_limit) {
      stopped_ = true;
      form_.end = ReceivedForm::End::body_too_large;
      return false;
    }
    if (!charge(piece.size())) {
      stopped_ = out_of_budget_ = true;
      return false;
    }
    plain_.append(piece);
    return true;
  }
  try {
    // Stop needs no handling of its own, since whoever threw it has already set stopped_ and the
    // reason.
    parser_->feed(piece);
  } catch (const Stop&) {
    return false;
  } catch (const MultipartError& e) {
    form_.reason = e.what();
    stop(ReceivedForm::End::malformed);
    return false;
  }
  return true;
}

void FormReader::finish() {
  if (stopped_ || finished_) return;
  finished_ = true;
  if (!form_.multipart) {
    // A body of another type is discarded undecoded and leaves the fields empty. Names without a
    // rule are ignored.
    if (urlencoded_)
      for (auto& [k, v] : parse_urlencoded(plain_)) {
        for (const auto& rule : rules_.fields)
          if (rule.name == k) form_.fields.emplace(k, v);  // the first of each name
      }
    plain_.clear();
    plain_.shrink_to_fit();
    return;
  }
  try {
    parser_->finish();
  } catch (const MultipartError& e) {
    form_.reason = e.what();
    stop(ReceivedForm::End::malformed);
  }
}

void FormReader::refuse_length() {
  if (stopped_) return;
  // With a file rule in a multipart form, the excess is blamed on the file.
  stop(form_.multipart && rules_.file ? ReceivedForm::End::file_too_large : ReceivedForm::End::body_too_large);
}

ReceivedForm FormReader::take() {
  if (!finished_ && !stopped_) drop_file();  // the body was cut short
  return std::move(form_);
}

// Drops the file being written as well as one already completed, whose ReceivedFile deletes it on
// reset, so a form ended here carries no file.
void FormReader::stop(ReceivedForm::End why) {
  stopped_ = true;
  form_.end = why;
  drop_file();
  form_.file.reset();
}

void FormReader::drop_file() noexcept {
  // The output is closed before the removal, as Windows does not normally delete an open file.
  // into_ leaves the file state below, because out_ is now null.
  out_.reset();
  remove_quietly(out_path_);
  out_path_.clear();
  if (into_ == Into::file) into_ = Into::nothing;
}

void FormReader::begin_part(const MultipartPart& part) {
  into_ = Into::nothing;
  text_ = nullptr;
  if (rules_.file && part.name == rules_.file->name && part.filename && !form_.file_part) {
    const FileFieldRule& rule = *rules_.file;
    // Returning before file_part is set lets a later part with a real name still count as the
    // file.
    if (rule.empty_filename_is_no_file && part.filename->empty()) return;
    // Set even when the file is then refused, so a second file part is never taken as the file; it
    // can only match a text field's rule.
    form_.file_part = true;
    form_.file_name = *part.filename;
    if (rule.check) form_.file_refusal = rule.check(form_.file_name);
    if (form_.file_refusal) {
      if (rule.refusal_ends_reading) {
        stop(ReceivedForm::End::refused_file);
        throw Stop{};
      }
      return;  // its data is skipped
    }
    try {
      fs::create_directories(rule.folder);
      // The random name keeps simultaneous uploads apart. The path is stored before the file is
      // created, so drop_file() can clean up whatever step fails.
      out_path_ = rule.folder / (".upload-" + uuid4() + ".part");
      out_ = std::make_unique<platform::OutputFile>(platform::OutputFile::create_new(out_path_));
    } catch (...) {
      form_.failure = std::current_exception();
      stop(ReceivedForm::End::failed);
      throw Stop{};
    }
    out_size_ = since_writeback_ = 0;
    into_ = Into::file;
    return;
  }
  for (const auto& rule : rules_.fields) {
    // The first part of each name wins; a repeated or unknown one leaves into_ at nothing and its
    // data is skipped.
    if (rule.name != part.name || form_.fields.count(rule.name)) continue;
    // The entry is created at once, so a field sent without any data is still present, as empty
    // text.
    text_ = &form_.fields[rule.name];
    text_limit_ = rule.limit;
    text_name_ = rule.name;
    into_ = Into::text;
    return;
  }
}

void FormReader::append_text(std::string& text, std::string_view data, std::size_t limit, const std::string& name) {
  // The limit covers the whole field, added up over all its pieces, not each piece.
  if (text.size() + data.size() > limit) {
    form_.field = name;
    stop(ReceivedForm::End::field_too_long);
    throw Stop{};
  }
  if (!charge(data.size())) {
    stopped_ = out_of_budget_ = true;
    drop_file();
    throw Stop{};
  }
  text.append(data);
}

bool FormReader::charge(std::size_t bytes) { return !budget_ || budget_->try_grow(form_.share, bytes); }

void FormReader::part_data(std::string_view data) {
  if (into_ == Into::text) {
    append_text(*text_, data, text_limit_, text_name_);
    return;
  }
  if (into_ != Into::file) return;
  // Tested before writing: a file of exactly the limit passes, and one byte more ends the reading.
  if (out_size_ + data.size() > rules_.file->limit) {
    stop(ReceivedForm::End::file_too_large);
    throw Stop{};
  }
  try {
    out_->write(data);
    out_size_ += data.size();
    since_writeback_ += data.size();
    // With pieces of 3 MiB, writing to the disk is started after the third, at 9 MiB, and the
    // count begins again from zero.
    if (since_writeback_ >= kWritebackStep) {
      out_->start_writeback();
      since_writeback_ = 0;
    }
  } catch (...) {
    form_.failure = std::current_exception();
    stop(ReceivedForm::End::failed);
    throw Stop{};
  }
}

void FormReader::end_part() {
  if (into_ == Into::file) {
    try {
      // Starts the writing of the tail that did not fill a whole step. A failing close counts as a
      // failed upload, so only a file closed without error reaches the form.
      out_->start_writeback();
      out_->close();
    } catch (...) {
      form_.failure = std::current_exception();
      stop(ReceivedForm::End::failed);
      throw Stop{};
    }
    out_.reset();
    form_.file.emplace(form_.file_name, std::move(out_path_), out_size_);
    // Ownership has passed to form_.file; a path left here would make drop_file() delete the
    // finished upload.
    out_path_.clear();
  }
  into_ = Into::nothing;
  text_ = nullptr;
}

}  // namespace ombrix::http
