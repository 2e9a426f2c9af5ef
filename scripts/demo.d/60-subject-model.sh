# The subject segmentation model that subject lifting runs, installed once into the user's data
# folder (nothing is fetched when it is there already).
set -euo pipefail
"$KIV_TOP/scripts/install-subject-model"
