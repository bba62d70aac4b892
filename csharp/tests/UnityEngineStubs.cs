// The few UnityEngine types the Unity example uses, so that the test build
// compiles it against the binding and can drive it. A transform's world
// position and rotation follow from the local ones as in Unity; no scale.
using System;
using System.Collections.Generic;

namespace UnityEngine
{
    public class Object
    {
        public static void Destroy(Object o)
        {
            var go = o as GameObject;
            if (go != null) go.transform.SetParent(null, false);
        }
    }

    public class Component : Object
    {
        internal Transform _transform;
        internal GameObject _gameObject;

        public Transform transform { get { return _transform; } }
        public GameObject gameObject { get { return _gameObject; } }
    }

    public class MonoBehaviour : Component
    {
        public MonoBehaviour()
        {
            _gameObject = new GameObject(GetType().Name);
            _transform = _gameObject.transform;
        }
    }

    public class GameObject : Object
    {
        public readonly string name;
        public readonly Transform transform;

        public GameObject(string name)
        {
            this.name = name;
            transform = new Transform(this);
        }
    }

    public class Transform : Component
    {
        public readonly List<Transform> children = new List<Transform>();
        public Transform parent;
        public Vector3 localPosition;
        public Quaternion localRotation = Quaternion.identity;

        internal Transform(GameObject owner)
        {
            _gameObject = owner;
            _transform = this;
        }

        public Vector3 position
        {
            get { return parent == null ? localPosition : parent.position + parent.rotation * localPosition; }
        }

        public Quaternion rotation
        {
            get { return parent == null ? localRotation : parent.rotation * localRotation; }
        }

        public void SetParent(Transform p, bool worldPositionStays)
        {
            if (parent != null) parent.children.Remove(this);
            parent = p;
            if (p != null) p.children.Add(this);
        }
    }

    public struct Vector3
    {
        public float x, y, z;

        public Vector3(float x, float y, float z)
        {
            this.x = x;
            this.y = y;
            this.z = z;
        }

        public static Vector3 operator +(Vector3 a, Vector3 b) { return new Vector3(a.x + b.x, a.y + b.y, a.z + b.z); }
        public static Vector3 operator -(Vector3 a, Vector3 b) { return new Vector3(a.x - b.x, a.y - b.y, a.z - b.z); }
        public static Vector3 operator *(Vector3 a, float s) { return new Vector3(a.x * s, a.y * s, a.z * s); }
    }

    public struct Quaternion
    {
        public float x, y, z, w;

        public Quaternion(float x, float y, float z, float w)
        {
            this.x = x;
            this.y = y;
            this.z = z;
            this.w = w;
        }

        public static Quaternion identity { get { return new Quaternion(0, 0, 0, 1); } }

        // The rotation b, then a.
        public static Quaternion operator *(Quaternion a, Quaternion b)
        {
            return new Quaternion(a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                                  a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                                  a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
                                  a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z);
        }

        // v turned by q: q v q*.
        public static Vector3 operator *(Quaternion q, Vector3 v)
        {
            Quaternion r = q * new Quaternion(v.x, v.y, v.z, 0) * new Quaternion(-q.x, -q.y, -q.z, q.w);
            return new Vector3(r.x, r.y, r.z);
        }
    }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class TooltipAttribute : Attribute
    {
        public TooltipAttribute(string tooltip) {}
    }

    public static class Debug
    {
        public static readonly List<string> Lines = new List<string>();
        public static void Log(object message) { Lines.Add(message.ToString()); }
        public static void LogWarning(object message) { Lines.Add(message.ToString()); }
    }

    public static class Time
    {
        static readonly System.Diagnostics.Stopwatch Clock = System.Diagnostics.Stopwatch.StartNew();
        public static float deltaTime = 1f / 60f;
        public static float realtimeSinceStartup { get { return (float)Clock.Elapsed.TotalSeconds; } }
    }
}
