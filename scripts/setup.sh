#!/usr/bin/env bash
# Installs what building and running need, only where it is missing.
#   scripts/setup.sh          what the program needs
#   scripts/setup.sh --test   also what the tests and benchmarks need
set -euo pipefail

want_tests=0
for arg in "$@"; do
  case "$arg" in
    --test) want_tests=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

# Build toolchain and the libraries the program links.
packages=(
  g++ cmake ninja-build ccache pkg-config lld
  nlohmann-json3-dev libfmt-dev libspdlog-dev libssl-dev zlib1g-dev libdeflate-dev libcurl4-openssl-dev libidn2-dev
  libgumbo-dev libfontconfig-dev
)
# PPTD project files are YAML, read through libyaml's event stream.
packages+=(libyaml-dev)
# The image tool decodes WebP pictures with libwebp.
packages+=(libwebp-dev)
# The presentation keyword tests lower-case text with full Unicode case mapping (ICU).
packages+=(libicu-dev)
# Codex's conversation state databases and the cc-switch database are read and written with SQLite.
packages+=(libsqlite3-dev)
# Turn snapshots of workspaces inside a git repository run git.
packages+=(git)
# Deck rendering: the image library the renderer builds contact sheets with, LibreOffice and the PDF
# rasterisers and text extractor it runs.
packages+=(libstb-dev libreoffice-impress-nogui poppler-utils mupdf-tools imagemagick python3-fitz)
# The deck review's page images are encoded as JPEG with libjpeg-turbo.
packages+=(libjpeg62-turbo-dev)
# Template metafiles (EMF, WMF) get PNG twins through Inkscape.
packages+=(inkscape)
# The fonts that serve the faces decks name (resources/fonts/oxvantis-fonts.conf): Noto CJK for the
# Chinese faces, Liberation for Arial, Times New Roman and Courier New, Carlito for Calibri, Caladea for
# Cambria, OpenSymbol for Symbol.
packages+=(fonts-noto-cjk fonts-liberation2 fonts-crosextra-carlito fonts-crosextra-caladea fonts-opensymbol)
# The fonts that draw the scripts a deck may be written in, which the fonts above draw as boxes: Noto's
# core families (fonts-noto-core) for Thai, Devanagari, Bengali, Tamil, Sinhala, Khmer, Myanmar, Tibetan,
# Ethiopic, Arabic with the Urdu and Persian letters, Hebrew, Lao, Georgian with the lari sign (₾) and
# Armenian with the dram sign (֏); Symbola (fonts-symbola) for emoji, drawn in outline. Debian's colour
# emoji font (fonts-noto-color-emoji) is left out on purpose: its glyphs are bitmaps, which this
# LibreOffice writes into a PDF as nothing, and where it is installed fontconfig picks it before Symbola.
script_fonts=(fonts-noto-core fonts-symbola)
packages+=("${script_fonts[@]}")
# The office engine pack (quillmark-headless/) runs under Node.js (Debian's nodejs where none is
# installed) with its packages from npm, and converts and renders documents and workbooks with
# LibreOffice.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
packages+=(libreoffice-writer-nogui libreoffice-calc-nogui)
# The converter program converts geodata with GDAL's ogr2ogr (gdal-bin) and pictures with ImageMagick.
packages+=(gdal-bin imagemagick)
# Page rendering (web-render/) drives Debian's Chromium through playwright-core under Node.js.
command -v chromium >/dev/null 2>&1 || packages+=(chromium)
if [ "$want_tests" = 1 ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev python3 unzip coreutils git libreoffice-impress-nogui
             poppler-utils clang-16 libclang-rt-16-dev python3-openpyxl libstb-dev procps
             fonts-noto-cjk fonts-liberation2 "${script_fonts[@]}" libreoffice-writer-nogui libreoffice-calc-nogui
             xvfb xclip)
  # The script font test asks fontconfig's fc-list which installed font draws each script; a render test
  # has a host draw a face it lacks with DejaVu Sans.
  packages+=(fontconfig fonts-dejavu-core)
  # The document tools' tests read PDFs that qpdf rewrites into object streams.
  packages+=(qpdf)
  # The Word extraction tests read a DOCX that python-docx writes.
  packages+=(python3-docx)
  # The agent-host profile tests read the Hermes Agent "config.yaml" back with PyYAML.
  packages+=(python3-yaml)
  # The launch-at-login tests check the autostart entry with desktop-file-validate.
  packages+=(desktop-file-utils)
  # The deck render tests run LibreOffice in a user's locale other than C, built from these sources.
  packages+=(locales)
  # The MCP end-to-end tests run a real MCP server under Node.js (Debian's nodejs where none is installed).
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}" >&2
  if [ "$(id -u)" != 0 ]; then
    echo "setup.sh: these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The office engine pack's packages, exactly as its lockfile pins them, installed again only when the
# lockfile changed; then its two WebAssembly modules are put in place.
engine_pack="$(cd "$(dirname "$0")/.." && pwd)/quillmark-headless"
engine_stamp="$engine_pack/node_modules/.oxvantis-lock"
if ! cmp -s "$engine_pack/package-lock.json" "$engine_stamp" || [ ! -f "$engine_pack/wasm/pdfium.wasm" ] \
   || [ ! -f "$engine_pack/wasm/xlsx-sidecar.wasm" ]; then
  echo "setup.sh: installing the office engine pack's npm packages" >&2
  (cd "$engine_pack" && npm ci --no-audit --no-fund --silent >/dev/null && node place-wasm.cjs)
  cp "$engine_pack/package-lock.json" "$engine_stamp"
fi

# The page render worker's playwright-core, exactly as its lockfile pins it, installed again only when
# the lockfile changed.
render_pack="$(cd "$(dirname "$0")/.." && pwd)/web-render"
render_stamp="$render_pack/node_modules/.oxvantis-lock"
if ! cmp -s "$render_pack/package-lock.json" "$render_stamp"; then
  echo "setup.sh: installing the page render worker's npm packages" >&2
  (cd "$render_pack" && npm ci --no-audit --no-fund --silent >/dev/null)
  cp "$render_pack/package-lock.json" "$render_stamp"
fi

# The deck render tests need a user's locale other than C installed: zh_CN.UTF-8, generated the Debian
# way (listed in /etc/locale.gen) only when this machine lacks it.
if [ "$want_tests" = 1 ] && ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup.sh: the locale zh_CN.UTF-8 is missing and generating it needs root" >&2
    exit 1
  fi
  echo "setup.sh: generating the locale zh_CN.UTF-8" >&2
  grep -qx 'zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'zh_CN.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi

# npm packages the tests run, installed into the build tree only when that version is missing.
if [ "$want_tests" = 1 ]; then
  mcp_fs_version=2026.8.31
  mcp_fs_prefix="$(cd "$(dirname "$0")/.." && pwd)/build/npm/server-filesystem"
  mcp_fs_package="$mcp_fs_prefix/node_modules/@modelcontextprotocol/server-filesystem/package.json"
  if ! grep -q "\"version\": \"$mcp_fs_version\"" "$mcp_fs_package" 2>/dev/null; then
    echo "setup.sh: installing @modelcontextprotocol/server-filesystem@$mcp_fs_version" >&2
    mkdir -p "$mcp_fs_prefix"
    npm install --prefix "$mcp_fs_prefix" --no-audit --no-fund --silent \
      "@modelcontextprotocol/server-filesystem@$mcp_fs_version" >/dev/null
  fi
fi
