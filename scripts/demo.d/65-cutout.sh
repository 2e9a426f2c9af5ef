# The cut-out programs as the editor drives them: a 3 s clip of a figure walking over a gradient,
# probed, estimated, baked into demo-output/cutout/ (the progress lines as they come) and validated
# with KIVCutout's subject lifting; the middle frame shown over a checkerboard as a PNG; then the
# same clip baked by KIVRVM with the tests' synthetic bundles, a stand-in network, not real matting.
set -euo pipefail
out="$KIV_OUT/cutout"
rm -rf "$out"; mkdir -p "$out"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
programs="$KIV_BUILD_DIR/native/matte"

# The figure: a round head over an oval body in a warm colour, walking left to right over a dark
# blue-green gradient.
figure='lt(hypot(X-(200+T*80),Y-90),38)+lt(hypot((X-(200+T*80))/60,(Y-230)/110),1)'
ff -f lavfi -i "color=c=black:s=640x360:r=30:d=3,format=yuv444p,geq=lum='if($figure,200,40+X/W*60)':cb='if($figure,100,150-Y/H*30)':cr='if($figure,170,115)'" \
   -vf format=yuv420p -c:v libx264 -preset veryfast -bf 2 -g 30 "$out/figure.mov"

"$KIV_TOP/scripts/install-subject-model"

echo "-- KIVCutout capabilities"
"$programs/KIVCutout" capabilities "$out/figure.mov" | tee "$out/capabilities.json"
echo "-- KIVCutout estimate"
"$programs/KIVCutout" estimate "$out/figure.mov" | tee "$out/estimate.json"
echo "-- KIVCutout bake"
"$programs/KIVCutout" bake "$out/figure.mov" "$out/subject"
echo "-- KIVCutout validate"
"$programs/KIVCutout" validate "$out/subject/figure.cutout.mov" | tee "$out/validation.json"

# The middle frame (1.5 s) of the premultiplied movie over a grey checkerboard.
ff -f lavfi -i "color=c=gray:s=640x360,format=gray,geq=lum='if(eq(mod(floor(X/20)+floor(Y/20),2),0),90,170)'" \
   -ss 1.5 -i "$out/subject/figure.cutout.mov" \
   -filter_complex "[0:v]format=rgba[board];[1:v]format=rgba[cut];[board][cut]overlay=alpha=premultiplied:shortest=1" \
   -frames:v 1 "$out/middle-frame.png"
echo "middle frame over a checkerboard: cutout/middle-frame.png"

echo "-- KIVRVM bake (synthetic stand-in network, alpha = the picture's red)"
/usr/bin/python3 "$KIV_TOP/native/platform/ml/tests/tools/write_bundles.py" "$out/stand-in-bundles" >/dev/null
"$programs/KIVRVM" bake "$out/figure.mov" "$out/stand-in" --models-directory "$out/stand-in-bundles/models"
rm -rf "$out/stand-in-bundles"
ls -l "$out" "$out/subject" "$out/stand-in"
