#!/bin/sh
# Guest side of scripts/pi-test.sh: runs inside the emulated Raspberry Pi 3B
# (busybox, root), with the static aarch64 ombrix in /bin. Checks the
# kernel's own view of the lines (/sys/kernel/debug/gpio) while ombrix
# drives them through the default backend, and prints the real-clock trace
# of one "up" between markers for the host.
fails=0
fail() { echo "ECHEC : $*"; fails=$((fails + 1)); }

# An install: the program beside its config/, one radio, one wired and one
# badly wired shutter.
make_install() {
	mkdir -p "$1/config"
	cp /bin/ombrix "$1/ombrix"
	echo "salon 291 0 0 1 0 -30 15 480 1260" >"$1/config/1_config.txt"
	printf 42 >"$1/config/1_RLC"
	echo "garage 4 1 0 0 0 0 0 0 0" >"$1/config/2_config.txt" # raise wPi 4, lower wPi 5
	printf 5 >"$1/config/2_RLC"
	echo "cave 40 1 0 0 0 0 0 0 0" >"$1/config/3_config.txt"
	printf 5 >"$1/config/3_RLC"
}

# Runs ombrix with its arguments while sampling the kernel's line table.
sampled() {
	: >/tmp/samples
	(while :; do cat /sys/kernel/debug/gpio >>/tmp/samples; done) &
	sampler=$!
	/tmp/pi/ombrix "$@" >/tmp/out 2>/tmp/err
	rc=$?
	kill "$sampler"
	wait "$sampler" 2>/dev/null
	return $rc
}

# The line of GPIO$1 seen requested by ombrix as an output, at level $2.
seen() { grep -E "\(GPIO$1 +\|ombrix +\) out $2" /tmp/samples >/dev/null; }

# Released, the line leaves gpiolib's table of requested lines; the pin
# controller still shows its function and level.
released_low() {
	line=$(grep "(GPIO$1 " /sys/kernel/debug/gpio)
	case $line in
	*"|"*) fail "GPIO$1 encore pris après la commande : $line" ;;
	esac
	pin=$(grep -h "(gpio$1)" /sys/kernel/debug/pinctrl/*/pins)
	case $pin in
	*"function gpio_in in lo"* | *"function gpio_out in lo"*) ;;
	*) fail "GPIO$1 n'est pas une sortie basse après la commande : $pin" ;;
	esac
}

unset OMBRIX_GPIO OMBRIX_GPIO_CLOCK OMBRIX_GPIO_CHIP
make_install /tmp/pi
echo "== $(tr -d '\0' </proc/device-tree/model), noyau $(uname -r)"
grep gpiochip /sys/kernel/debug/gpio

echo "== disp"
/tmp/pi/ombrix 1 disp >/tmp/out 2>/tmp/err || fail "disp : statut $?"
grep -q "Nom du volet                 : salon" /tmp/out || fail "disp : pas de résumé"
[ -s /tmp/err ] && fail "disp : stderr non vide (backend simulé ?) : $(cat /tmp/err)"

echo "== up, volet radio"
sampled 1 up || fail "up : statut $rc"
seen 21 hi || fail "GPIO21 jamais vu en sortie haute prise par ombrix"
seen 21 lo || fail "GPIO21 jamais vu en sortie basse prise par ombrix"
released_low 21
[ "$(cat /tmp/pi/config/1_RLC)" = 43 ] || fail "compteur : $(cat /tmp/pi/config/1_RLC), attendu 43"
grep -c "ombrix" /tmp/samples | sed 's/^/échantillons avec ombrix : /'
# The timing record, without the sampler competing for the emulated CPUs.
OMBRIX_GPIO_TRACE=/tmp/up.vcd /tmp/pi/ombrix 1 up >/dev/null 2>&1 || fail "up tracé : statut $?"

echo "== up et down, volet filaire (wPi 4 = GPIO23, wPi 5 = GPIO24)"
sampled 2 up || fail "up filaire : statut $rc"
seen 23 hi || fail "GPIO23 jamais vu haut pendant up"
seen 24 lo || fail "GPIO24 jamais vu pris, bas, pendant up"
seen 24 hi && fail "GPIO24 vu haut pendant up"
sampled 2 down || fail "down filaire : statut $rc"
seen 24 hi || fail "GPIO24 jamais vu haut pendant down"
seen 23 hi && fail "GPIO23 vu haut pendant down"
released_low 23
released_low 24
[ "$(cat /tmp/pi/config/2_RLC)" = 5 ] || fail "volet filaire : fichier compteur modifié"

echo "== broche wiringPi 40"
sampled 3 up || fail "broche 40 : statut $rc"
grep "broche 40" /tmp/out || fail "broche 40 : pas de message : $(cat /tmp/out)"
grep -q "la broche wiringPi 40 n'existe pas" /tmp/out || fail "broche 40 : cause absente"

echo "== deux commandes à la fois"
# Each hands GPIO21 back after its frames, so the other waits its turn
# instead of failing on a busy line.
/tmp/pi/ombrix 1 up >/tmp/out1 2>/tmp/err1 &
first=$!
/tmp/pi/ombrix 1 down >/tmp/out2 2>/tmp/err2
rc=$?
wait $first || fail "commandes simultanées : statut $? pour up"
[ $rc = 0 ] || fail "commandes simultanées : statut $rc pour down : $(cat /tmp/err2)"
[ "$(cat /tmp/pi/config/1_RLC)" = 46 ] || fail "commandes simultanées : compteur $(cat /tmp/pi/config/1_RLC), attendu 46"
released_low 21

if [ -w /sys/class/gpio/export ]; then
	echo "== ligne prise par un autre programme"
	base=$(sed -n 's/.*GPIOs \([0-9]*\)-.*pinctrl-bcm2835.*/\1/p' /sys/kernel/debug/gpio)
	echo $((base + 21)) >/sys/class/gpio/export
	/tmp/pi/ombrix 1 up >/tmp/out 2>/tmp/err
	rc=$?
	echo $((base + 21)) >/sys/class/gpio/unexport
	cat /tmp/err
	[ $rc = 1 ] || fail "ligne occupée : statut $rc, attendu 1"
	grep -q "GPIO21 (broche wiringPi 29) de pinctrl-bcm2835 (/dev/gpiochip0) est déjà pris par « sysfs »" /tmp/err ||
		fail "ligne occupée : message"
	[ -s /tmp/out ] && fail "ligne occupée : stdout non vide"
	[ "$(cat /tmp/pi/config/1_RLC)" = 46 ] || fail "ligne occupée : compteur touché"
fi

echo "== sans droit sur /dev/gpiochip0"
mkdir -p /etc
echo "nobody:x:65534:65534:nobody:/:/bin/sh" >>/etc/passwd
echo "nogroup:x:65534:" >>/etc/group
chmod 755 /tmp/pi /tmp/pi/config
su -s /bin/sh nobody -c "/tmp/pi/ombrix 1 up" >/tmp/out 2>/tmp/err
rc=$?
cat /tmp/err
[ $rc = 1 ] || fail "sans droit : statut $rc, attendu 1"
grep -q "accès refusé à pinctrl-bcm2835 (/dev/gpiochip0) : ajoutez l'utilisateur au groupe gpio" /tmp/err ||
	fail "sans droit : message"
[ "$(cat /tmp/pi/config/1_RLC)" = 46 ] || fail "sans droit : compteur touché"

# Lines left low by a command that is ended mid-pulse, and a Pi without its
# GPIO devices (last: it removes them for a moment).
sh /opt/pi-guest-release.sh || fail "lignes rendues basses : voir plus haut"

echo "=== VCD BEGIN"
cat /tmp/up.vcd
echo "=== VCD END"
echo "== $fails échec(s)"
[ $fails = 0 ]
