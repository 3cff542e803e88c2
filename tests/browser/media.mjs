// Pictures for the browser tests and benchmarks, made with Debian's Python
// Imaging Library: JPEG photos of any size (a colour gradient with a label,
// so that each one looks different), optionally stored sideways with the
// Exif orientation a phone writes.
import { execFileSync } from 'node:child_process';

const SCRIPT = `
import io, sys, json
from PIL import Image, ImageDraw, ImageFont
a = json.loads(sys.argv[1])
w, h = a['width'], a['height']
r, g, b = a['rgb']
im = Image.new('RGB', (w, h))
top = Image.new('RGB', (1, 2), (0, 0, 0))
top.putpixel((0, 0), (r, g, b)); top.putpixel((0, 1), (r // 4, g // 4, b // 4))
im = top.resize((w, h), Image.BILINEAR)
d = ImageDraw.Draw(im)
if a.get('label'):
    size = max(12, min(w, h) // 6)
    try:
        font = ImageFont.truetype('DejaVuSans-Bold.ttf', size)
    except Exception:
        font = ImageFont.load_default()
    d.text((w // 10, h // 10), a['label'], fill=(255, 255, 255), font=font)
if a.get('noise'):
    im = Image.blend(im, Image.effect_noise((w, h), 60).convert('RGB'), 0.25)
exif = im.getexif()
if a.get('orientation'):
    exif[0x0112] = a['orientation']
out = io.BytesIO()
im.save(out, 'JPEG', quality=a.get('quality', 88), exif=exif)
sys.stdout.buffer.write(out.getvalue())
`;

export function jpegBytes({ width, height, rgb = [200, 80, 60], label = '', orientation = 0, noise = false, quality = 88 }) {
  return execFileSync('/usr/bin/python3', ['-c', SCRIPT, JSON.stringify({ width, height, rgb, label, orientation, noise, quality })],
    { maxBuffer: 256 << 20 });
}

export const photo = (name, data) => ({ name, type: 'image/jpeg', data });
