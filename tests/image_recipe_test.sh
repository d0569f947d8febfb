#!/bin/sh
# Runs the recipes for making a .rastel from an ordinary image, as they
# stand in the README (ImageMagick) and the man page (Pillow), on images made by ImageMagick and by Pillow, and checks
# with Pillow that each BMP shows the source picture the right way up:
# upright as its camera tag says, and transparent parts on white. Every
# source is asymmetric top to bottom and left to right, and has an odd width
# so that the BMP rows are padded. The Pillow recipe must also work with a
# python3 without Pillow first on PATH, and stop with its message where no
# python3 has Pillow. The man page must show the README's recipes as they
# are there, the batch recipe too.
#
#   image_recipe_test.sh RASTELTOBMP README MANPAGE
set -u
bin=$1 readme=$2 manpage=$3

recipe() {  # the sh block after the line <!-- recipe: NAME -->
  sed -n "/<!-- recipe: $1 -->/,/^\`\`\`\$/p" "$readme" | sed '1,2d;$d'
}
manpage_recipe() {  # the lines after .\" recipe: NAME, up to .fi, unescaped
  sed -n "/^\.\\\\\" recipe: $1 /,/^\.fi\$/p" "$manpage" | sed '1,2d;$d' |
    sed 's/\\-/-/g; s/\\e/\\/g'
}

dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT

failed=0
manpage_recipe pillow >"$dir/pillow.sh"
[ -s "$dir/pillow.sh" ] || { echo "no pillow recipe in $manpage"; failed=1; }
for name in imagemagick batch; do
  recipe "$name" >"$dir/$name.sh"
  if [ ! -s "$dir/$name.sh" ]; then
    echo "no $name recipe in $readme"
    failed=1
  elif ! manpage_recipe "$name" | cmp -s - "$dir/$name.sh"; then
    echo "the $name recipe of $manpage differs from the README's:"
    manpage_recipe "$name" | diff - "$dir/$name.sh"
    failed=1
  fi
done

# The checks run a python3 that has Pillow.
python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import PIL' 2>/dev/null; then
    python=$(command -v "$candidate")
    break
  fi
done
skip() {
  echo "SKIP: $1"
  [ "$failed" -ne 0 ] || exit 77
  exit 1
}
[ -n "$python" ] || skip "Pillow is not installed (Debian's python3-pil)"
convert -version 2>/dev/null | grep -q ImageMagick || skip "ImageMagick is not installed (Debian's imagemagick)"

mkdir "$dir/bin" "$dir/sources" "$dir/nopil" "$dir/hidden" "$dir/hidden/PIL"
ln -s "$python" "$dir/bin/python3"
ln -s "$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")" "$dir/bin/rasteltobmp"
PATH=$dir/bin:$PATH
export PATH
# A python3 without Pillow, as pyenv's or a venv's can be; and a PIL that
# fails to import in every python3.
printf '#!/bin/sh\necho "ModuleNotFoundError: No module named PIL" >&2\nexit 1\n' >"$dir/nopil/python3"
chmod +x "$dir/nopil/python3"
echo 'raise ImportError("hidden by the test")' >"$dir/hidden/PIL/__init__.py"

# A gradient from red at the top to blue at the bottom, a green block in
# the top left corner.
convert -size 37x23 gradient:red-blue -fill lime -draw 'rectangle 0,0 6,4' -depth 8 \
  "$dir/sources/imagemagick.png" || exit 1
"$python" - "$dir/sources" <<'EOF' || exit 1
import sys
from PIL import Image

def pattern(mode, width, height):
    image = Image.new(mode, (width, height))
    for y in range(height):
        for x in range(width):
            image.putpixel((x, y), (x * 255 // width, y * 255 // height, (x * y) % 256, 255))
    return image

folder = sys.argv[1]
# Transparent and half transparent parts over dark pixels.
rgba = pattern("RGBA", 29, 17)
for x in range(0, 10):
    rgba.putpixel((x, 0), (0, 0, 0, 0))
    rgba.putpixel((x, 16), (0, 0, 0, 128))
rgba.save(f"{folder}/pillow-alpha.png")
# Stored sideways with the tag that says to turn it a quarter clockwise.
exif = Image.Exif()
exif[0x0112] = 6
pattern("RGBA", 31, 19).convert("RGB").save(f"{folder}/pillow-rotated.jpg", exif=exif, quality=95)
EOF

# The picture each BMP must show, and the most any channel may differ:
# alpha blending may round differently.
check() {  # check SOURCE BMP TOLERANCE
  "$python" - "$@" <<'EOF'
import sys
from PIL import Image, ImageChops, ImageOps

source, bmp, tolerance = sys.argv[1], sys.argv[2], int(sys.argv[3])
image = ImageOps.exif_transpose(Image.open(source)).convert("RGBA")
want = Image.alpha_composite(Image.new("RGBA", image.size, "white"), image).convert("RGB")
got = Image.open(bmp)
if got.format != "BMP" or got.size != want.size:
    sys.exit(f"{bmp} is a {got.format} of {got.size}, not a BMP of {want.size}")
got = got.convert("RGB")
def worst(a, b):
    return max(high for low, high in ImageChops.difference(a, b).getextrema())
if worst(got, want) > tolerance:
    hint = " (upside down)" if worst(ImageOps.flip(got), want) <= tolerance else ""
    sys.exit(f"{bmp} differs from {source} by up to {worst(got, want)}{hint}")
EOF
}

# recipe|where it runs: plain, a python3 without Pillow first on PATH
# (nopil), Pillow hidden from every python3 (hidden)|sources:tolerance
fallback=ok
/usr/bin/python3 -c 'import PIL' 2>/dev/null || fallback=message
message='to_rastel: no python3 has Pillow: apt-get install python3-pil'
while IFS='|' read -r name how cases; do
  for case in $cases; do
    source=$dir/sources/${case%:*} tolerance=${case#*:}
    work=$dir/$name-$how-${case%:*}
    mkdir "$work"
    cp "$source" "$work/photo.jpg"
    case $how in
      plain) env="PATH=$PATH" expect=ok ;;
      nopil) env="PATH=$dir/nopil:$PATH" expect=$fallback ;;
      hidden) env="PYTHONPATH=$dir/hidden" expect=message ;;
    esac
    (cd "$work" && env "$env" sh "$dir/$name.sh") >"$work/out.txt" 2>"$work/err.txt"
    status=$?
    if [ "$expect" = message ]; then
      if [ "$status" -eq 0 ] || [ "$(cat "$work/err.txt")" != "$message" ] || [ -e "$work/photo.bmp" ]; then
        echo "the $name recipe ($how) on ${case%:*} did not stop with its message: status $status"
        cat "$work/err.txt"
        failed=1
      fi
    elif [ "$status" -ne 0 ]; then
      echo "the $name recipe ($how) failed on ${case%:*}:"
      cat "$work/out.txt" "$work/err.txt"
      failed=1
    elif ! check "$source" "$work/photo.bmp" "$tolerance"; then
      echo "after the $name recipe ($how) on ${case%:*}"
      failed=1
    fi
  done
done <<CASES
imagemagick|plain|imagemagick.png:0 pillow-alpha.png:1 pillow-rotated.jpg:0
pillow|plain|imagemagick.png:0 pillow-alpha.png:1 pillow-rotated.jpg:0
pillow|nopil|pillow-rotated.jpg:0
pillow|hidden|imagemagick.png:0
CASES
exit $failed
