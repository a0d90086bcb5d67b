#!/bin/sh
# Guest side, in the emulated Raspberry Pi 3B (busybox, root, the static
# aarch64 ombrix in /bin): a command ended by SIGTERM in the middle of a
# wired pulse leaves its line low, read back through the kernel afterwards;
# a command killed outright (SIGKILL: nothing can be done) leaves it high,
# as the emulated controller keeps a released line's level like a Pi 5's
# RP1, and the next command drives it low before its own pulse. Last, the
# board without its GPIO devices: a clear refusal, not simulated pins.
# Runs alone as the guest script or from scripts/pi-guest.sh, with
# status 1 when a check failed.
rfails=0
rfail() { echo "ECHEC : $*"; rfails=$((rfails + 1)); }

dir=/tmp/pir
mkdir -p $dir/config
cp /bin/ombrix $dir/ombrix
echo "garage 4 1 0 0 0 0 0 0 0" >$dir/config/2_config.txt # raise wPi 4 = GPIO23, lower wPi 5 = GPIO24
printf 5 >$dir/config/2_RLC
base=$(sed -n 's/.*GPIOs \([0-9]*\)-.*pinctrl-bcm2835.*/\1/p' /sys/kernel/debug/gpio)

# The level of GPIO$1 as the pin controller reads it back (hi or lo).
pin_level() {
	grep -h "(gpio$1)" /sys/kernel/debug/pinctrl/*/pins | sed -n "s/.* in \([a-z]*\).*/\1/p"
}

# The value of GPIO$1 read through gpiolib's sysfs interface (0 or 1).
sysfs_value() {
	echo $((base + $1)) >/sys/class/gpio/export 2>/dev/null || return 1
	cat /sys/class/gpio/gpio$((base + $1))/value
	echo $((base + $1)) >/sys/class/gpio/unexport
}

# Starts "ombrix 2 $1" and waits until GPIO$2 is held high by it.
start_pulse() {
	$dir/ombrix 2 "$1" >/tmp/rout 2>/tmp/rerr &
	pid=$!
	i=0
	until grep -Eq "\(GPIO$2 +\|ombrix +\) out hi" /sys/kernel/debug/gpio; do
		i=$((i + 1))
		[ $i -lt 20000 ] || { rfail "GPIO$2 jamais vu haut"; break; }
	done
}

unset OMBRIX_GPIO OMBRIX_GPIO_CLOCK OMBRIX_GPIO_CHIP
# SIGTERM only: a background job of this shell starts with SIGINT ignored,
# and ombrix leaves it so (the suite checks SIGINT on simulated pins).
for run in "up 23" "down 24"; do
	set -- $run
	echo "== SIGTERM pendant l'impulsion de $1 (GPIO$2)"
	start_pulse $1 $2
	kill -TERM $pid
	wait $pid
	rc=$?
	[ $rc = 143 ] || rfail "SIGTERM : statut $rc, attendu 143"
	line=$(grep "(GPIO$2 " /sys/kernel/debug/gpio)
	case $line in *"|"*) rfail "GPIO$2 encore pris : $line" ;; esac
	lvl=$(pin_level $2)
	val=$(sysfs_value $2) || val="(sysfs absent)"
	echo "GPIO$2 après SIGTERM : contrôleur $lvl, valeur lue $val"
	[ "$lvl" = lo ] || rfail "SIGTERM : GPIO$2 laissé $lvl"
	[ "$val" = 0 ] || [ "$val" = "(sysfs absent)" ] || rfail "SIGTERM : GPIO$2 lu $val"
	[ "$(cat $dir/config/2_RLC)" = 5 ] || rfail "SIGTERM : fichier compteur modifié"
done

echo "== SIGKILL pendant l'impulsion de up, puis down"
start_pulse up 23
kill -KILL $pid
wait $pid
left=$(pin_level 23)
echo "GPIO23 après SIGKILL : $left"
# The next command takes both of the shutter's lines low before pulsing
# the other one.
: >/tmp/rsamples
(while :; do cat /sys/kernel/debug/gpio >>/tmp/rsamples; done) &
sampler=$!
$dir/ombrix 2 down >/tmp/rout 2>/tmp/rerr || rfail "down après SIGKILL : statut $?"
kill $sampler
wait $sampler 2>/dev/null
grep -Eq "\(GPIO24 +\|ombrix +\) out hi" /tmp/rsamples || rfail "GPIO24 jamais vu haut pendant down"
grep -Eq "\(GPIO23 +\|ombrix +\) out lo" /tmp/rsamples || rfail "GPIO23 jamais vu pris bas pendant down"
grep -Eq "\(GPIO23 +\|ombrix +\) out hi" /tmp/rsamples && rfail "GPIO23 vu haut pendant down"
for n in 23 24; do
	[ "$(pin_level $n)" = lo ] || rfail "GPIO$n laissé $(pin_level $n) après down"
done
# Without it the reprise above proves nothing; the emulator keeps the level.
[ "$left" = hi ] || rfail "GPIO23 n'est pas resté haut après SIGKILL ($left) : essai sans portée"

# The board's own device tree says Raspberry Pi: with its GPIO devices gone
# (a kernel or container without them), a command refuses to run instead
# of simulating. The nodes are put back afterwards.
echo "== Pi sans /dev/gpiochip*"
echo "salon 291 0 0 1 0 -30 15 480 1260" >$dir/config/1_config.txt
printf 42 >$dir/config/1_RLC
saved=""
for d in /dev/gpiochip*; do
	n=${d#/dev/}
	saved="$saved $n:$(cat /sys/bus/gpio/devices/$n/dev)"
	rm "$d"
done
$dir/ombrix 1 up >/tmp/rout 2>/tmp/rerr
rc=$?
for e in $saved; do
	n=${e%%:*} mm=${e#*:}
	mknod /dev/$n c ${mm%:*} ${mm#*:}
done
cat /tmp/rerr
[ $rc = 1 ] || rfail "sans contrôleur : statut $rc, attendu 1"
grep -q "^ombrix : GPIO indisponible : $(tr -d '\0' </proc/device-tree/model) : aucun contrôleur GPIO de la carte trouvé" /tmp/rerr ||
	rfail "sans contrôleur : message"
[ -s /tmp/rout ] && rfail "sans contrôleur : sortie standard non vide"
[ "$(cat $dir/config/1_RLC)" = 42 ] || rfail "sans contrôleur : compteur touché"
[ -c /dev/gpiochip0 ] || rfail "/dev/gpiochip0 non remis"

echo "== $rfails échec(s) (lignes rendues basses, Pi sans contrôleur)"
[ $rfails = 0 ]
