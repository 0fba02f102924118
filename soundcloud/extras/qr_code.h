// QR codes of page links (Model 2, error-correction level M), as rows of "1" and "0" for the host.
//
// The encoder itself is libqrcodegencpp. Its own segmentation picks one mode for the whole text, so the
// split of the text into numeric, alphanumeric and byte segments is done here: a shortest-bit-stream
// search over the text for each range of versions that shares the same character-count field widths.
// The level is kept at M (no boost), the mask is the one of lowest penalty, and there is no ECI header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

namespace vel::soundcloud {

// The segments that encode `text` in the fewest bits for `version` (1 to 40).
std::vector<qrcodegen::QrSegment> optimal_segments(std::string_view text, int version);

// The code of the smallest version that holds `text` at level M, or nothing when version 40 cannot.
std::optional<qrcodegen::QrCode> build_source_qr(std::string_view text);

// One string per row, top to bottom; "1" for a dark module, "0" for a light one; no quiet zone.
std::vector<std::string> render_qr_rows(const qrcodegen::QrCode& code);

}  // namespace vel::soundcloud
