/*
 * Builds the receiving rules for a single form file and, once the HTTP layer has filled
 * req.form_data, turns that form's end state into a file pointer, a null or an exception.
 */
#include "api/form_file.hpp"

namespace ombrix::api {

http::FormRules file_form(std::string field, std::uint64_t limit, std::filesystem::path folder,
                          std::function<std::optional<std::string>(const std::string&)> check) {
  http::FormRules rules;
  http::FileFieldRule file;
  file.name = std::move(field);
  file.limit = limit;
  file.folder = std::move(folder);
  file.check = std::move(check);
  rules.file = std::move(file);
  return rules;
}

http::ReceivedFile* form_file(http::Request& req, std::string_view field) {
  using End = http::ReceivedForm::End;
  http::ReceivedForm* form = req.form_data.get();
  if (!form || !form->multipart) throw http::ValidationError::missing("body", std::string(field));
  form->rethrow_failure();
  // Both early ends are sorted out before the checks for part and file, so a reading that was cut
  // short is not reported as missing or incomplete.
  if (form->end == End::refused_file) throw http::HttpError(400, *form->file_refusal);
  if (form->end == End::file_too_large) return nullptr;
  if (!form->file_part) throw http::ValidationError::missing("body", std::string(field));
  if (!form->file) throw http::HttpError(400, "Formulaire invalide : fichier incomplet");
  return &*form->file;
}

}  // namespace ombrix::api
