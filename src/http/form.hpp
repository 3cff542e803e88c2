// Forms received by the HTTP layer for their route: what a route declares it
// accepts (text fields with their limits, at most one file with its limit and
// the folder it goes to), the reader that the connection's network thread
// feeds with the body as it arrives, and the finished value that the route's
// handler gets on the event loop once the whole form is read. A handler never
// sees the body itself: it runs when the form is complete, or when the
// reading stopped at a limit, and then learns which.
//
// The file is written under a hidden temporary name in its folder,
// ".upload-<uuid>.part" (the folder's owner removes such names left by a
// crash), and removed with the finished value unless the handler takes it.
// Its writing to the disk starts while the rest still arrives; making it
// durable is the handler's step, before anything names it.
#pragma once

#include "core/async.hpp"
#include "http/multipart.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::platform {
class OutputFile;
}

namespace ombrix::http {

struct TextFieldRule {
  std::string name;
  std::size_t limit = 0;  // bytes; one more stops the reading (field_too_long)
};

struct FileFieldRule {
  std::string name;                // the part's name; the part must carry a filename attribute
  std::uint64_t limit = 0;         // bytes; one more stops the reading (file_too_large)
  std::filesystem::path folder;    // created when missing
  bool empty_filename_is_no_file = false;  // such a part is skipped, a later one may be the file
  // Sees the client's file name before a byte is written, on the network
  // thread (it must touch no state of the loop); a text it returns refuses
  // the file, whose data is then skipped.
  std::function<std::optional<std::string>(const std::string& client_name)> check;
  bool refusal_ends_reading = true;  // otherwise the rest of the form is still read
};

struct FormRules {
  std::vector<TextFieldRule> fields;  // other parts are skipped
  std::optional<FileFieldRule> file;
  // A body that is not multipart: read up to this many bytes, its fields
  // taken when it is url-encoded (0: not read at all).
  std::size_t plain_body_limit = 0;
  // Room for the boundaries and part headers of an honest form.
  static constexpr std::uint64_t kFramingAllowance = 64 * 1024;

  // The most that an honest body can announce: more is refused unread.
  std::uint64_t body_bound(bool multipart) const;
};

// The file of a received form, under its temporary name: removed when
// destroyed, unless kept (the handler renamed it).
class ReceivedFile {
 public:
  ReceivedFile(std::string client_name, std::filesystem::path path, std::uint64_t size)
      : client_name_(std::move(client_name)), path_(std::move(path)), size_(size) {}
  ~ReceivedFile();
  ReceivedFile(ReceivedFile&& other) noexcept;
  ReceivedFile& operator=(ReceivedFile&&) = delete;
  ReceivedFile(const ReceivedFile&) = delete;

  const std::string& client_name() const { return client_name_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // The file is the handler's from now on (it moved or named it).
  void keep() { path_.clear(); }

 private:
  std::string client_name_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

struct ReceivedForm {
  enum class End {
    complete,        // the whole body was read
    malformed,       // not a well-formed form (`reason`)
    field_too_long,  // a text field passed its limit (`field`)
    file_too_large,  // the file passed its limit, or the body announced more than the form may hold
    body_too_large,  // a body that is not multipart passed its limit
    refused_file,    // the check refused the file and the reading stopped there
    failed,          // writing the file failed (`failure`)
  };
  End end = End::complete;
  bool multipart = false;
  std::string reason;  // malformed: why, in French
  std::string field;   // field_too_long: which
  std::exception_ptr failure;

  std::map<std::string, std::string> fields;  // the first part of each declared name
  bool file_part = false;                     // the file's part came (refused or not)
  std::string file_name;                      // its client file name
  std::optional<std::string> file_refusal;    // what the check said
  std::optional<ReceivedFile> file;           // the whole file, when it came complete

  ByteBudget::Lease share;  // the memory of the fields (of the server's body budget)

  // Throws the answer of a malformed form (400 "Formulaire invalide : ...")
  // or the failure of writing the file; does nothing otherwise.
  void rethrow_failure() const;
};

// Receives one form from a body given in pieces. Not thread-safe: one
// connection's network thread feeds it. The rules must outlive it.
class FormReader {
 public:
  // The fields are charged to `budget` (none: not charged).
  FormReader(const FormRules& rules, std::string_view content_type, ByteBudget* budget);
  ~FormReader();
  FormReader(const FormReader&) = delete;
  FormReader& operator=(const FormReader&) = delete;

  // False when the body is not to be read at all (a body that is not
  // multipart where none is accepted).
  bool wants_body() const;
  // Takes the next piece of the body. False once the rest is not wanted: a
  // limit was passed, the form is malformed, the budget is exhausted
  // (`out_of_budget()`), or a refusal ended the reading.
  bool feed(std::string_view piece);
  // The whole body was fed.
  void finish();
  // The body is longer than the form may be (its announced length, or what
  // a chunked one has sent): refused as a file too large, or as a plain
  // body too large, without reading on.
  void refuse_length();
  bool multipart() const { return form_.multipart; }
  // The reading stopped before the end of the body because of the budget.
  bool out_of_budget() const { return out_of_budget_; }
  // The form as it stands (after finish(), or after feed() said stop). When
  // the body was cut short by the connection, the file is dropped.
  ReceivedForm take();

 private:
  struct Stop {};
  void begin_part(const MultipartPart& part);
  void part_data(std::string_view data);
  void end_part();
  void stop(ReceivedForm::End why);
  void drop_file() noexcept;
  void append_text(std::string& text, std::string_view data, std::size_t limit, const std::string& name);
  bool charge(std::size_t bytes);

  const FormRules& rules_;
  ByteBudget* budget_;
  ReceivedForm form_;
  std::unique_ptr<MultipartParser> parser_;
  std::string plain_;  // a body that is not multipart
  bool urlencoded_ = false;
  bool stopped_ = false;
  bool out_of_budget_ = false;
  bool finished_ = false;
  enum class Into { nothing, text, file } into_ = Into::nothing;
  std::string* text_ = nullptr;
  std::size_t text_limit_ = 0;
  std::string text_name_;
  std::unique_ptr<platform::OutputFile> out_;
  std::filesystem::path out_path_;
  std::uint64_t out_size_ = 0;
  std::uint64_t since_writeback_ = 0;
};

}  // namespace ombrix::http
